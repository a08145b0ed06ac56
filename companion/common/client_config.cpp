/*
 * Builds a ClientConfig from a parsed INI file, checking each value as it is read. The first
 * failure is returned as text that names the section and key. Helpers read a required string, a
 * bounded integer, a log level, a true/false flag and the [vpn] tunnel settings.
 * read_client_config calls them in a fixed order, then parses the bypass rules. It adds the
 * whitelist route only when [zrk] enabled is true, and reads the tunnel settings only in vpn mode.
 */
#include "client_config.hpp"

#include <charconv>

namespace tenvar::companion {
namespace {

// A value that is present but empty counts as present, so callers that need text check for
// emptiness themselves.
Result<std::string> required(const IniFile& ini, std::string_view section, std::string_view key) {
  auto value = ini.get(section, key);
  if (!value) return fail("[" + std::string(section) + "] " + std::string(key) + " is missing");
  return *value;
}

template <class T>
Result<T> number(const IniFile& ini, std::string_view section, std::string_view key, T min, T max) {
  auto text = required(ini, section, key);
  if (!text) return fail(text.error());
  T value{};
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // from_chars must consume the whole text. "80x" leaves ptr short of end and " 80" sets ec, so
  // both are rejected, as are empty text and values outside min..max.
  if (text->empty() || ec != std::errc{} || ptr != end || value < min || value > max)
    return fail("[" + std::string(section) + "] " + std::string(key) + " = \"" + *text +
                "\" is not a number from " + std::to_string(min) + " to " + std::to_string(max));
  return value;
}

Result<LogLevel> log_level(const IniFile& ini) {
  auto text = ini.get("logging", "level");
  if (!text) return LogLevel::info;
  std::string upper;
  // Upper-casing ASCII letters makes the level case-insensitive. A missing key gives info, but an
  // unknown word fails.
  for (char c : *text) upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  if (upper == "DEBUG" || upper == "TRACE") return LogLevel::debug;
  if (upper == "INFO") return LogLevel::info;
  if (upper == "WARN" || upper == "WARNING") return LogLevel::warning;
  if (upper == "ERROR") return LogLevel::error;
  return fail("[logging] level = \"" + *text + "\" is not DEBUG, INFO, WARN or ERROR");
}

Result<bool> flag(const IniFile& ini, std::string_view key) {
  auto text = required(ini, "vpn", key);
  if (!text) return fail(text.error());
  // Only the exact lower-case words are accepted, so "True" or "1" fail.
  if (*text == "true") return true;
  if (*text == "false") return false;
  return fail("[vpn] " + std::string(key) + " = \"" + *text + "\" is not true or false");
}

Result<TunSettings> tun_settings(const IniFile& ini) {
  TunSettings tun;
  auto name = required(ini, "vpn", "tun_name");
  if (!name) return fail(name.error());
  tun.name = *name;
  // A tun_fd of -1 means no descriptor is handed over. In that case tun_name must be non-empty so
  // that a device can be named.
  auto fd = number<int>(ini, "vpn", "tun_fd", -1, 1 << 20);
  if (!fd) return fail(fd.error());
  tun.fd = *fd;
  if (tun.fd == -1 && tun.name.empty()) return fail("[vpn] tun_name is empty");
  auto mtu = number<unsigned>(ini, "vpn", "tun_mtu", 576, 65535);
  if (!mtu) return fail(mtu.error());
  tun.mtu = *mtu;

  auto addr = required(ini, "vpn", "tun_addr");
  if (!addr) return fail(addr.error());
  std::string_view text = *addr;
  auto slash = text.find('/');
  std::error_code ec;
  auto ip = asio::ip::make_address_v4(std::string(text.substr(0, slash)), ec);
  unsigned prefix = 0;
  std::string_view digits = slash == std::string_view::npos ? "" : text.substr(slash + 1);
  auto [end, digits_ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (ec || digits.empty() || digits_ec != std::errc{} || end != digits.data() + digits.size() ||
      prefix < 8 || prefix > 30)
    return fail("[vpn] tun_addr = \"" + *addr +
                "\" is not an IPv4 address with a prefix from 8 to 30");
  tun.address = ip;
  tun.prefix = prefix;

  auto snoop = flag(ini, "dns_snoop");
  if (!snoop) return fail(snoop.error());
  tun.dns_snoop = *snoop;
  auto sni = flag(ini, "sni_bypass");
  if (!sni) return fail(sni.error());
  tun.sni_bypass = *sni;
  return tun;
}

}  // namespace

Result<ClientConfig> read_client_config(const IniFile& ini) {
  ClientConfig config;
  auto mode = required(ini, "vpn", "mode");
  if (!mode) return fail(mode.error());
  if (*mode == "proxy")
    config.mode = Mode::proxy;
  else if (*mode == "vpn")
    config.mode = Mode::vpn;
  else
    return fail("[vpn] mode = \"" + *mode + "\" is not \"proxy\" or \"vpn\"");

  auto local_host = required(ini, "client", "local_host");
  if (!local_host) return fail(local_host.error());
  config.local_host = *local_host;
  auto local_port = number<std::uint16_t>(ini, "client", "local_port", 1, 65535);
  if (!local_port) return fail(local_port.error());
  config.local_port = *local_port;
  auto remote_host = required(ini, "client", "remote_host");
  if (!remote_host) return fail(remote_host.error());
  if (remote_host->empty()) return fail("[client] remote_host is empty");
  config.remote_host = *remote_host;
  auto remote_port = number<std::uint16_t>(ini, "client", "remote_port", 1, 65535);
  if (!remote_port) return fail(remote_port.error());
  config.remote_port = *remote_port;

  auto password = required(ini, "client_auth", "key");
  if (!password) return fail(password.error());
  if (password->empty()) return fail("[client_auth] key is empty");
  config.password = *password;

  auto connect = number<int>(ini, "timeouts", "connection", 1, 3600);
  if (!connect) return fail(connect.error());
  config.connect_timeout = std::chrono::seconds(*connect);
  auto read = number<int>(ini, "timeouts", "read", 1, 86400);
  if (!read) return fail(read.error());
  config.read_timeout = std::chrono::seconds(*read);
  // A retry interval of 0 ms is allowed, while the connection and read timeouts start at 1 second.
  auto retry = number<int>(ini, "transport", "retry_timeout_ms", 0, 60000);
  if (!retry) return fail(retry.error());
  config.retry_interval = std::chrono::milliseconds(*retry);

  auto level = log_level(ini);
  if (!level) return fail(level.error());
  config.log_level = *level;

  // Missing bypass keys become empty text, which BypassRules::parse treats as no rules.
  auto bypass = BypassRules::parse(ini.get("vpn", "bypass").value_or(""),
                                   ini.get("vpn", "bypass_domains").value_or(""));
  if (!bypass) return fail(bypass.error());
  config.bypass = std::move(*bypass);

  // ini.get yields an optional, so the comparison with "true" is false when the key is missing.
  if (ini.has_section("zrk") && ini.get("zrk", "enabled") == "true") {
    WhitelistRoute route;
    route.sub = ini.get("zrk", "sub").value_or("");
    auto port = number<std::uint16_t>(ini, "zrk", "socks_port", 1, 65535);
    if (!port) return fail(port.error());
    route.socks_port = *port;
    config.whitelist = std::move(route);
  }
  // In proxy mode, tun keeps its defaults and no tunnel keys are required.
  if (config.mode == Mode::vpn) {
    auto tun = tun_settings(ini);
    if (!tun) return fail(tun.error());
    config.tun = std::move(*tun);
  }
  return config;
}

}  // namespace tenvar::companion
