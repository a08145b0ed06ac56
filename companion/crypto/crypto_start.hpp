#pragma once

// Start-up of the crypto library for the tunnel runs.

namespace tenvar::companion {

// Call before any other crypto use.
void start_crypto_light();

}  // namespace tenvar::companion
