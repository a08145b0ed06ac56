#pragma once

// What the tunnel client takes from proxy_config.ini.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/ip/address_v4.hpp>

#include "bypass_rules.hpp"
#include "ini_file.hpp"
#include "platform/result.hpp"

namespace tenvar::companion {

enum class Mode { proxy, vpn };
enum class LogLevel { debug, info, warning, error };

struct WhitelistRoute {
  std::string sub;
  std::uint16_t socks_port = 10808;
};

// [vpn] settings of the tunnel device, read in mode = vpn only.
struct TunSettings {
  std::string name = "tun0";
  int fd = -1;                   // an open TUN descriptor to use instead of creating `name`
  asio::ip::address_v4 address;  // tun_addr
  unsigned prefix = 30;
  unsigned mtu = 1400;
  bool dns_snoop = false;
  bool sni_bypass = false;
};

struct ClientConfig {
  Mode mode = Mode::vpn;
  std::string local_host;
  std::uint16_t local_port = 0;
  std::string remote_host;
  std::uint16_t remote_port = 0;
  std::string password;  // [client_auth] key
  std::chrono::seconds connect_timeout{60};
  std::chrono::seconds read_timeout{30};
  std::chrono::milliseconds retry_interval{200};
  LogLevel log_level = LogLevel::info;
  BypassRules bypass;
  std::optional<WhitelistRoute> whitelist;  // [zrk] with enabled = true
  TunSettings tun;
};

[[nodiscard]] Result<ClientConfig> read_client_config(const IniFile& ini);

}  // namespace tenvar::companion
