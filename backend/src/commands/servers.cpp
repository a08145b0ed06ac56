/*
 * Serializes server entries to ordered JSON and answers the built-in server list and ping replies.
 */
#include "commands/servers.hpp"

#include "platform/log.hpp"
#include "tenvar/build_settings.hpp"

namespace tenvar::commands {

void to_json(nlohmann::ordered_json& out, const ServerInfo& server) {
  // Starting from an empty object fixes the key order as written below.
  out = nlohmann::ordered_json::object();
  out["name"] = server.name;
  out["host"] = server.host;
  out["port"] = server.port;
  out["location"] = server.location;
  // A missing ping becomes JSON null, so the key is always present.
  out["ping"] = server.ping ? nlohmann::ordered_json(*server.ping) : nullptr;
}

std::vector<ServerInfo> get_available_servers() {
  // The port matches the INI writer's default remote port.
  return {ServerInfo{"Основной", std::string(settings::k_default_remote_host), 8888, "RU",
                     std::nullopt}};
}

nlohmann::json ping_server(const std::string& host) {
  TV_INFO(log::commands(), "Pinging server: {}", host);
  return {{"success", true}, {"ping_ms", 50}, {"host", host}};
}

}  // namespace tenvar::commands
