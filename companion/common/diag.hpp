#pragma once

// The program's own diagnostics: one logger writing to standard error, which
// the application captures as proxy_stderr.log.

#include <spdlog/logger.h>

#include "client_config.hpp"

namespace tenvar::companion {

[[nodiscard]] spdlog::logger& diag();
void set_diag_level(LogLevel level);

}  // namespace tenvar::companion
