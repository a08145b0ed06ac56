#include "commands/base64.hpp"

#include <windows.h>

#include <wincrypt.h>

#include <algorithm>
#include <climits>

namespace tenvar::commands {

std::string base64_encode(std::string_view bytes) {
  // The system encoder takes a DWORD length: whole groups of three bytes at a
  // time, so that no chunk but the last is padded.
  constexpr std::size_t k_chunk = 3 * 1024 * 1024;
  constexpr DWORD k_flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::string buffer(k_chunk / 3 * 4 + 1, '\0');
  for (std::size_t at = 0; at < bytes.size(); at += k_chunk) {
    const auto n = static_cast<DWORD>(std::min(k_chunk, bytes.size() - at));
    auto size = static_cast<DWORD>(buffer.size());
    if (!::CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data() + at), n, k_flags,
                                buffer.data(), &size))
      return {};
    // The size written excludes the terminating NUL.
    out.append(buffer.data(), size);
  }
  return out;
}

}  // namespace tenvar::commands
