#pragma once

#include <optional>
#include <string>

namespace tenvar::platform {

// The machine's own host name, or nothing when the system cannot tell.
[[nodiscard]] std::optional<std::string> host_name();

}  // namespace tenvar::platform
