#pragma once

#include "shell/context.hpp"

namespace tenvar::config {

// The 32 x 32 window icon, borrowed from read-only data drawn at build time.
[[nodiscard]] shell::Icon default_window_icon() noexcept;

}  // namespace tenvar::config
