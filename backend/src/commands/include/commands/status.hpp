#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vpn_manager/vpn_manager.hpp"

namespace tenvar::commands {

struct VpnStatus {
  bool connected = false;
  std::optional<std::string> server;
  std::string protocol = "proxy-client";
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  std::optional<std::string> connected_since;  // never known
};

void to_json(nlohmann::ordered_json& out, const VpnStatus& status);

// Three separate reads of the record, so not one snapshot.
[[nodiscard]] VpnStatus get_vpn_status(const vpn_manager::VpnManager& vpn);

}  // namespace tenvar::commands
