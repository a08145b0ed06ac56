/*
 * Decodes through OpenSSL's EVP_DecodeBlock into a buffer sized for whole three-byte groups, then
 * trims the bytes the padding produced.
 */
#include <openssl/evp.h>

#include "base64_library.hpp"

namespace tenvar::companion {

std::optional<std::string> library_decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // For "QQ==", n is 3 and two bytes are cut, leaving one.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace tenvar::companion
