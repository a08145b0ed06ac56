// The client configuration from any settings text. A configuration that
// reads holds only values in their documented ranges, and the settings
// written back from it read into the same configuration again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client_config.hpp"

namespace companion = tenvar::companion;

namespace {

// Maps each LogLevel to the level name that is written back under [logging]; the abort after the
// switch is reached only by a value outside the four listed enumerators.
const char* level_name(companion::LogLevel level) {
  switch (level) {
    case companion::LogLevel::debug:
      return "DEBUG";
    case companion::LogLevel::info:
      return "INFO";
    case companion::LogLevel::warning:
      return "WARN";
    case companion::LogLevel::error:
      return "ERROR";
  }
  std::abort();
}

// Rebuilds settings text from a read configuration, section by section, so that it can be parsed
// and read again; the bypass lines are copied as given from the original file rather than rebuilt
// from the parsed rules.
std::string written(const companion::ClientConfig& c, const companion::IniFile& ini) {
  auto line = [](std::string key, const std::string& value) { return key + " = " + value + "\n"; };
  bool vpn = c.mode == companion::Mode::vpn;
  std::string text = "[vpn]\n" + line("mode", vpn ? "vpn" : "proxy");
  // The rules as they were given: what they read to is checked apart.
  for (const char* key : {"bypass", "bypass_domains"})
    if (auto value = ini.get("vpn", key)) text += line(key, *value);
  // The tun keys are written only in vpn mode, which matches same(), since it compares the tun
  // fields only when the mode is vpn.
  if (vpn) {
    text += line("tun_name", c.tun.name) + line("tun_fd", std::to_string(c.tun.fd)) +
            line("tun_mtu", std::to_string(c.tun.mtu)) +
            line("tun_addr", c.tun.address.to_string() + "/" + std::to_string(c.tun.prefix)) +
            line("dns_snoop", c.tun.dns_snoop ? "true" : "false") +
            line("sni_bypass", c.tun.sni_bypass ? "true" : "false");
  }
  text += "[client]\n" + line("local_host", c.local_host) +
          line("local_port", std::to_string(c.local_port)) + line("remote_host", c.remote_host) +
          line("remote_port", std::to_string(c.remote_port));
  text += "[client_auth]\n" + line("key", c.password);
  text += "[timeouts]\n" + line("connection", std::to_string(c.connect_timeout.count())) +
          line("read", std::to_string(c.read_timeout.count()));
  text += "[transport]\n" + line("retry_timeout_ms", std::to_string(c.retry_interval.count()));
  text += "[logging]\n" + line("level", level_name(c.log_level));
  // The [zrk] section appears only when a whitelist was read, because same() requires both
  // configurations to agree on whether one is present.
  if (c.whitelist)
    text += "[zrk]\n" + line("enabled", "true") + line("sub", c.whitelist->sub) +
            line("socks_port", std::to_string(c.whitelist->socks_port));
  return text;
}

// Compares field by field, with two exceptions: the bypass rules are judged only by their network
// count and by whether they hold domains, and the tun settings are skipped in proxy mode.
bool same(const companion::ClientConfig& a, const companion::ClientConfig& b) {
  bool same_tun = a.tun.name == b.tun.name && a.tun.fd == b.tun.fd && a.tun.mtu == b.tun.mtu &&
                  a.tun.address == b.tun.address && a.tun.prefix == b.tun.prefix &&
                  a.tun.dns_snoop == b.tun.dns_snoop && a.tun.sni_bypass == b.tun.sni_bypass;
  bool same_whitelist = a.whitelist.has_value() == b.whitelist.has_value() &&
                        (!a.whitelist || (a.whitelist->sub == b.whitelist->sub &&
                                          a.whitelist->socks_port == b.whitelist->socks_port));
  return a.mode == b.mode && a.local_host == b.local_host && a.local_port == b.local_port &&
         a.remote_host == b.remote_host && a.remote_port == b.remote_port &&
         a.password == b.password && a.connect_timeout == b.connect_timeout &&
         a.read_timeout == b.read_timeout && a.retry_interval == b.retry_interval &&
         a.log_level == b.log_level && a.bypass.networks().size() == b.bypass.networks().size() &&
         a.bypass.has_domains() == b.bypass.has_domains() && same_whitelist &&
         (a.mode == companion::Mode::proxy || same_tun);
}

// Aborts when a configuration that was read holds a value outside these bounds: for example, a
// connect timeout of 0 s or 3601 s, a read timeout above 86400 s, or a retry interval above 60000
// ms.
void check_ranges(const companion::ClientConfig& c) {
  using std::chrono::seconds;
  if (c.local_port == 0 || c.remote_port == 0 || c.remote_host.empty() || c.password.empty() ||
      c.connect_timeout < seconds(1) || c.connect_timeout > seconds(3600) ||
      c.read_timeout < seconds(1) || c.read_timeout > seconds(86400) ||
      c.retry_interval.count() < 0 || c.retry_interval.count() > 60000 ||
      (c.whitelist && c.whitelist->socks_port == 0))
    std::abort();
  // In vpn mode, a tun fd of -1 requires a tun name: fd -1 with an empty name aborts, and any fd
  // below -1 aborts as well.
  if (c.mode == companion::Mode::vpn &&
      (c.tun.mtu < 576 || c.tun.mtu > 65535 || c.tun.prefix < 8 || c.tun.prefix > 30 ||
       c.tun.fd < -1 || (c.tun.fd == -1 && c.tun.name.empty())))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ini = companion::IniFile::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // Text that is not valid INI is skipped here; only the configuration reader must give a reason
  // when it fails.
  if (!ini) return 0;
  auto config = companion::read_client_config(*ini);
  if (!config) {
    if (config.error().empty()) std::abort();
    return 0;
  }
  check_ranges(*config);
  // Round trip: the rebuilt text has to parse as INI and read back into a configuration that
  // same() accepts.
  auto ini_again = companion::IniFile::parse(written(*config, *ini));
  if (!ini_again) std::abort();
  auto again = companion::read_client_config(*ini_again);
  if (!again || !same(*config, *again)) std::abort();
  return 0;
}
