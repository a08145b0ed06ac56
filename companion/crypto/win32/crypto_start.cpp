#include "crypto_start.hpp"

namespace tenvar::companion {

// libgcrypt starts on the cipher's first use (aead_cipher.cpp); nothing to
// skip here.
void start_crypto_light() {}

}  // namespace tenvar::companion
