#pragma once

// What the roads through the real window share: the application installed
// beside the real tunnel client, the mock service behind its loopback CONNECT
// proxy, the window's environment for reaching a service, and the page's
// connection card and traffic figures.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_session.hpp"
#include "page_support.hpp"
#include "webdriver_client.hpp"

namespace tenvar::e2e {

// WebDriver scripts: the connection card's status and meta lines, and the
// traffic figures (the counts and their texts).
inline constexpr const char* k_card =
    "var c = document.querySelector('#active-server-container .server-card');"
    "return c ? {status: c.querySelector('[data-slot=\"conn-status\"]').textContent,"
    " meta: c.querySelector('[data-slot=\"conn-meta\"]').textContent} : null;";

inline constexpr const char* k_traffic =
    "return {up: VpnState.bytesUp, down: VpnState.bytesDown,"
    " upText: document.getElementById('zrk-stat-up').textContent,"
    " downText: document.getElementById('zrk-stat-down').textContent};";

// True once the figures count at least `down` bytes down and some up.
bool carried(const nlohmann::json& figures, double down);

// The traffic figures once they have carried `down` bytes, or the last ones
// after 15 s (they follow the client's totals, polled every two seconds).
nlohmann::json traffic_once_carried(AppRun& app, double down);

// Live processes whose program is `program`: pids in /proc whose exe link
// points at it and that are not zombies.
std::vector<pid_t> live_processes_of(const std::filesystem::path& program);

// The application and the real tunnel client side by side under `home`/app,
// as installed; with $TENVAR_INSTALLED_COMPANIONS, a link there to that
// folder's client, which `client` then names. Whatever happens, no tunnel
// client started from there outlives it.
struct InstalledApp {
  explicit InstalledApp(const std::filesystem::path& home);
  ~InstalledApp();
  InstalledApp(const InstalledApp&) = delete;
  InstalledApp& operator=(const InstalledApp&) = delete;

  std::filesystem::path dir, app, client;
};

// The window's environment for a service behind a loopback CONNECT proxy at
// `proxy_port` that presents `cert` for `hosts` (0: the service is a plain
// local origin, reached directly).
void point_window_at(ScopedEnv& env, int proxy_port, const std::string& cert,
                     const std::string& hosts);

// The mock service over TLS for the build's own service hosts, behind its
// loopback CONNECT proxy (connect_road_service.js, a node child). Its key
// answer hands out `key_data` ("password@host:port").
class MockService {
 public:
  MockService(const std::filesystem::path& work, const std::string& key_data);
  [[nodiscard]] bool ready() const { return ports_.is_object() && ports_.contains("proxy"); }
  [[nodiscard]] std::string failure() { return node_ ? node_->drain_stderr() : "not started"; }
  [[nodiscard]] int proxy_port() const { return ports_["proxy"].get<int>(); }
  [[nodiscard]] std::string cert() const { return ports_["cert"].get<std::string>(); }
  [[nodiscard]] const std::string& hosts() const { return hosts_; }
  // One line of the service's commands ("calls METHOD /path", "tunnels"), its answer.
  nlohmann::json ask(const std::string& command);
  // The requests that arrived at "METHOD /path".
  nlohmann::json calls(const std::string& route) { return ask("calls " + route); }
  // Polls until `count` requests arrived at `route`; all of them then.
  nlohmann::json wait_calls(const std::string& route, std::size_t count,
                            std::chrono::milliseconds limit);

 private:
  std::string hosts_;
  std::optional<Process> node_;
  nlohmann::json ports_;
};

}  // namespace tenvar::e2e
