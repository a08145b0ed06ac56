/*
 * Decodes base64 text through the Windows CryptoAPI, answering nullopt when the call rejects the
 * text.
 */
#include <windows.h>

// wincrypt.h needs the types windows.h declares.
#include <wincrypt.h>

#include "base64_library.hpp"

namespace tenvar::companion {

std::optional<std::string> library_decode_base64(std::string_view text) {
  // Four characters carry at most three bytes, so 8 characters get room for 6; the call writes the
  // true count back into size.
  DWORD size = static_cast<DWORD>(text.size() / 4 * 3);
  std::string out(size, '\0');
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(out.data()), &size, nullptr, nullptr))
    return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace tenvar::companion
