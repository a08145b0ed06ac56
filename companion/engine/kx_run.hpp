#pragma once

// Kx.exe: a SOCKS5 front over the subscription of -sub, until SIGTERM or
// SIGINT, or until -limit megabytes have been relayed.

#include "kx_options.hpp"

namespace tenvar::companion {

[[nodiscard]] int run_kx(const KxOptions& options);

}  // namespace tenvar::companion
