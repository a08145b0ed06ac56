#pragma once

// Running out of descriptors under a burst of connections: accepts and
// upstream sockets fail until some close. One warning a second at most says
// so, with the count of the failures it stands for.

#include <string_view>
#include <system_error>

namespace tenvar::companion {

// Too many open files, in this process or in the whole system.
[[nodiscard]] bool is_descriptor_shortage(const std::error_code& ec);

// Counts one failure of `what` for want of descriptors.
void report_descriptor_shortage(std::string_view what, const std::error_code& ec);

}  // namespace tenvar::companion
