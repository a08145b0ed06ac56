#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tenvar::commands {

struct ServerInfo {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string location;
  std::optional<std::uint32_t> ping;
};

void to_json(nlohmann::ordered_json& out, const ServerInfo& server);

// The one fixed server: the default remote host that the INI writer also uses.
[[nodiscard]] std::vector<ServerInfo> get_available_servers();

// Answers a fixed 50 ms for any host; nothing is sent anywhere.
[[nodiscard]] nlohmann::json ping_server(const std::string& host);

}  // namespace tenvar::commands
