#pragma once

#include <openssl/evp.h>

#include <string>

namespace tenvar::testing {

// An independent decoder, so the encoder under test is not checked against itself.
inline std::string decode_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "<not base64>";
  // The block decoder counts padding as zero bytes.
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==")  ? 2
                                            : text.ends_with("=") ? 1
                                                                  : 0));
  return out;
}

}  // namespace tenvar::testing
