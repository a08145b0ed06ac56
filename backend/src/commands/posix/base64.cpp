#include "commands/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace tenvar::commands {

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length: feed it whole groups of three bytes
  // at a time so that no chunk but the last is padded.
  constexpr std::size_t k_chunk = 3 * 1024 * 1024;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::string buffer(k_chunk / 3 * 4 + 1, '\0');
  for (std::size_t at = 0; at < bytes.size(); at += k_chunk) {
    std::size_t n = std::min(k_chunk, bytes.size() - at);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buffer.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                  static_cast<int>(n));
    out.append(buffer.data(), static_cast<std::size_t>(written));
  }
  return out;
}

}  // namespace tenvar::commands
