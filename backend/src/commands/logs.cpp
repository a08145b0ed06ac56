/*
 * Turns the connection log kept by the VPN manager into command answers: one read, one clear.
 */
#include "commands/logs.hpp"

namespace tenvar::commands {

nlohmann::json get_logs(const vpn_manager::VpnManager& vpn) { return {{"logs", vpn.log_lines()}}; }

nlohmann::json clear_logs(const vpn_manager::VpnManager& vpn) {
  vpn.clear_log_lines();
  return {{"success", true}, {"message", "Логи очищены"}};
}

}  // namespace tenvar::commands
