/*
 * Builds the VPN status answer from the manager's connection flag, server and traffic totals,
 * writing absent optional strings as JSON null.
 */
#include "commands/status.hpp"

namespace tenvar::commands {

namespace {
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}
}  // namespace

void to_json(nlohmann::ordered_json& out, const VpnStatus& status) {
  // Keys follow the order written here.
  out = nlohmann::ordered_json::object();
  out["connected"] = status.connected;
  out["server"] = text_or_null(status.server);
  out["protocol"] = status.protocol;
  out["bytes_up"] = status.bytes_up;
  out["bytes_down"] = status.bytes_down;
  out["connected_since"] = text_or_null(status.connected_since);
}

VpnStatus get_vpn_status(const vpn_manager::VpnManager& vpn) {
  // protocol and connected_since are not set here and keep their VpnStatus defaults.
  VpnStatus status;
  status.connected = vpn.is_connected();
  status.server = vpn.current_server();
  auto totals = vpn.traffic_totals();
  status.bytes_up = totals.up;
  status.bytes_down = totals.down;
  return status;
}

}  // namespace tenvar::commands
