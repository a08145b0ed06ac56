/*
 * Turns a settings map into the tunnel client's INI text and writes it. Fixed row tables give each
 * line's section, INI key, settings key and fallback, and a zrk section is added only when
 * zrk_enabled is exactly true. write_proxy_config refuses values with line breaks or NUL, makes
 * sure the working folder exists and renders the text. Then, under the process slot lock, it
 * refuses while the tunnel client runs, sweeps stale files and replaces the INI. The path is
 * stored in the manager only after that succeeds, for the later start to find.
 */
#include "commands/proxy_config.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <vector>

#include "commands/working_folder.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "tenvar/build_settings.hpp"

namespace tenvar::commands {
namespace {

// always writes the fallback when the key is missing; present_and_not_empty drops the line unless
// the map holds the key with a non-empty value.
enum class When { always, present_and_not_empty };

// settings_key names the map entry and ini_key the written key; they differ where sections share a
// name, as the client_auth key read from key_auth. blank_after puts an empty line after the row.
struct Row {
  std::string_view section;
  std::string_view ini_key;
  std::string_view settings_key;
  std::string_view fallback;
  When when = When::always;
  bool blank_after = false;
};

// The file's fixed order; the map's order never matters.
constexpr std::array k_rows{
    Row{"security", "totp_secret", "totp_secret", ""},
    Row{"security", "key", "key", settings::k_default_ini_key, When::always, true},
    Row{"client", "local_host", "local_host", "127.0.0.1"},
    Row{"client", "local_port", "local_port", "1080"},
    Row{"client", "remote_host", "remote_host", settings::k_default_remote_host},
    Row{"client", "remote_port", "remote_port", k_default_remote_port, When::always, true},
    Row{"timeouts", "connection", "connection", "60"},
    Row{"timeouts", "read", "read", "30", When::always, true},
    Row{"logging", "level", "level", "INFO", When::always, true},
    Row{"transport", "retry_timeout_ms", "retry_timeout_ms", "200", When::always, true},
    Row{"client_auth", "key", "key_auth", settings::k_default_client_auth_key, When::always, true},
    Row{"time", "enabled", "time_enabled", "true"},
    Row{"time", "url", "time_url", settings::k_default_time_url, When::always, true},
    Row{"vpn", "mode", "vpn_mode", "vpn"},
    Row{"vpn", "tun_name", "tun_name", "tun0"},
    Row{"vpn", "tun_addr", "tun_addr", "172.19.0.1/30"},
    Row{"vpn", "tun_mtu", "tun_mtu", "1400"},
    Row{"vpn", "tun_fd", "tun_fd", "-1"},
    Row{"vpn", "bypass", "bypass", "", When::present_and_not_empty},
    Row{"vpn", "bypass_domains", "bypass_domains", "", When::present_and_not_empty},
    Row{"vpn", "dns_snoop", "dns_snoop", "false"},
    Row{"vpn", "sni_bypass", "sni_bypass", "false"},
};

// Written after "enabled = true", only when zrk_enabled is exactly "true".
constexpr std::array k_zrk_rows{
    Row{"zrk", "sub", "zrk_sub", ""},
    Row{"zrk", "hwid", "zrk_hwid", ""},
    Row{"zrk", "device", "zrk_device", ""},
    Row{"zrk", "server", "zrk_server", ""},
    Row{"zrk", "limit_mb", "zrk_limit_mb", "0"},
    Row{"zrk", "socks_port", "zrk_socks_port", "10808"},
};

bool zrk_enabled(const Settings& settings) {
  // Only the exact text true enables it; absent, True or 1 all leave the section out.
  return setting_or(settings, "zrk_enabled", "false") == "true";
}

void append_line(std::string& text, std::string_view key, std::string_view value) {
  text.append(key).append(" = ").append(value).push_back('\n');
}

// A line break or NUL in a value would add lines or sections to the file the
// tunnel client reads; such a map is refused whole.
std::optional<std::string> forbidden_value(const Settings& settings) {
  // The three-character view keeps the NUL, which a plain literal would end at. Absent keys pass;
  // keys outside the tables are never written, so they are not checked.
  auto check = [&](std::string_view key) -> std::optional<std::string> {
    auto it = settings.find(std::string(key));
    if (it == settings.end()) return std::nullopt;
    if (it->second.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos)
      return std::nullopt;
    return "Invalid config value for " + it->first +
           ": line breaks and NUL characters are not allowed";
  };
  for (const Row& row : k_rows)
    if (auto error = check(row.settings_key)) return error;
  // zrk values are checked only when they will be written.
  if (zrk_enabled(settings))
    for (const Row& row : k_zrk_rows)
      if (auto error = check(row.settings_key)) return error;
  return std::nullopt;
}

std::string key_list(const Settings& settings) {
  std::vector<std::string> keys;
  keys.reserve(settings.size());
  for (const auto& entry : settings) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  // Only key names are logged, sorted, never values; replace keeps dump from throwing on a key
  // that is not valid UTF-8.
  return nlohmann::json(keys).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string setting_or(const Settings& settings, std::string_view key, std::string_view fallback) {
  auto it = settings.find(std::string(key));
  // A present but empty value is returned as is; the fallback applies only to a missing key.
  return it != settings.end() ? it->second : std::string(fallback);
}

std::string render_proxy_config(const Settings& settings) {
  std::string text;
  std::string_view section;
  for (const Row& row : k_rows) {
    std::string value = setting_or(settings, row.settings_key, row.fallback);
    if (row.when == When::present_and_not_empty &&
        (!settings.contains(std::string(row.settings_key)) || value.empty()))
      continue;
    // A header is written when the section changes from the last written row; skipped rows leave
    // it alone, so dropping both bypass rows still keeps dns_snoop under the open [vpn].
    if (row.section != section) {
      section = row.section;
      text.append("[").append(section).append("]\n");
    }
    append_line(text, row.ini_key, value);
    if (row.blank_after) text.push_back('\n');
  }
  if (zrk_enabled(settings)) {
    // The leading newline separates it from sni_bypass, the last row, which has no blank_after.
    text.append("\n[zrk]\n");
    append_line(text, "enabled", "true");
    for (const Row& row : k_zrk_rows)
      append_line(text, row.ini_key, setting_or(settings, row.settings_key, row.fallback));
  }
  return text;
}

void sweep_stale_files(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An unreadable folder means nothing is swept and no error is raised.
  if (ec) return;
  std::int32_t removed = 0;
  // increment with an error code, so a failing step ends the walk instead of throwing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Names that are not valid UTF-8 are never removed.
    if (!platform::is_valid_utf8(name)) continue;
    // The INI itself stays: the write replaces it by a rename, so there is
    // never a moment without it.
    bool stale = (name.starts_with("proxy_config") && name != k_config_file) ||
                 name == "proxy_stdout.log" || name == "proxy_stderr.log";
    if (!stale) continue;
    std::error_code type_error;
    if (!fs::is_regular_file(it->path(), type_error)) continue;  // follows links; folders stay
    std::error_code remove_error;
    if (fs::remove(it->path(), remove_error)) ++removed;
  }
  removed += platform::remove_staged_leftovers(folder / k_config_file);
  if (removed >= 1)
    TV_INFO(log::commands(), "[connect] подметено {} файлов в {}", removed, folder.string());
}

Result<nlohmann::json> write_proxy_config(ProxyConfig config, const ProxyManager& manager) {
  const Settings& settings = config.settings;
  TV_INFO(log::commands(), "Generating proxy config with settings: {}", key_list(settings));
  // A bad value fails before any folder or file is touched.
  if (auto error = forbidden_value(settings)) return fail(std::move(*error));

  auto ready = ensure_working_folder();
  if (!ready)
    return fail((ready.error().was_there ? "Failed to write config file: "
                                         : "Failed to create temp dir: ") +
                ready.error().text);
  const std::filesystem::path folder = *ready;

  std::string text = render_proxy_config(settings);
  std::filesystem::path path = folder / k_config_file;
  // Under the slot: a client started meanwhile would lose its logs to the
  // sweep, and no other write of the file runs while the sweep removes what
  // killed writes left. A running tunnel client keeps its logs and its INI;
  // the start that follows would be refused with the same answer. (The
  // engine's files are not these.)
  auto written = manager.with_child([&](std::optional<SlotChild>& child) -> Result<void> {
    // Only a running proxy-client.exe blocks the write; an engine in the slot or an ended client
    // does not, and this literal must match the name the start records.
    if (child && child->program == "proxy-client.exe" && runs(child))
      return fail(std::string(k_running_refusal));
    sweep_stale_files(folder);
    if (auto replaced = platform::write_private_file(path, text); !replaced)
      return fail("Failed to write config file: " + replaced.error());
    return Ok{};
  });
  if (!written) return fail(std::move(written).error());

  TV_INFO(log::commands(), "Config saved to: {}", path.string());
  TV_INFO(log::commands(), "vpn_mode={}, local_port={}, remote_host={}",
          setting_or(settings, "vpn_mode", "vpn"), setting_or(settings, "local_port", "1080"),
          setting_or(settings, "remote_host", settings::k_default_remote_host));

  // Set only after with_child has released the slot lock, so the path lock is never held together
  // with it.
  manager.set_config_path(path);
  return nlohmann::json{
      {"success", true}, {"path", path.string()}, {"message", "Конфиг успешно сгенерирован"}};
}

}  // namespace tenvar::commands
