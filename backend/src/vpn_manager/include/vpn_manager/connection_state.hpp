#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tenvar::vpn_manager {

// The connection as the commands report it. It follows the commands, not the
// processes: a child that ends by itself leaves it as it was.
struct ConnectionState {
  std::vector<std::string> logs;  // oldest first, stored unchanged
  std::optional<std::string> server;
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  bool connected = false;
};

}  // namespace tenvar::vpn_manager
