#pragma once

// Turns a partner subscription into the front's tunnel servers.

#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "socks_front.hpp"

namespace tenvar::companion {

// Parses `text`, logs a warning for each refused line and answers the usable
// servers in order; fails when there is none.
[[nodiscard]] Result<std::vector<TunnelServer>> subscription_servers(std::string_view text);

}  // namespace tenvar::companion
