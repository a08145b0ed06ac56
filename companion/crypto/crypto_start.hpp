#pragma once

// Start-up of the crypto library for the tunnel runs.

#if !defined(_WIN32) && __has_include(<openssl/crypto.h>)
#include <openssl/crypto.h>
#endif

namespace tenvar::companion {

// The tunnel fetches its one cipher from the default provider by name: the
// configuration file and the legacy name tables of every cipher and digest
// would only lengthen the start, and the clean-up at exit only the stop.
// Call before any other crypto use.
inline void start_crypto_light() {
#if !defined(_WIN32) && __has_include(<openssl/crypto.h>)
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                      nullptr);
#endif
}

}  // namespace tenvar::companion
