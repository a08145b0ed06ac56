#include "crypto_start.hpp"

#include <openssl/crypto.h>

namespace tenvar::companion {

// The tunnel fetches its one cipher from the default provider by name: the
// configuration file and the legacy name tables of every cipher and digest
// would only lengthen the start, and the clean-up at exit only the stop.
void start_crypto_light() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                      nullptr);
}

}  // namespace tenvar::companion
