// The connect road through the real application: the automation build in a
// private X display, driven through WebKitWebDriver, presses "Подключить" in
// proxy mode. The page gets its key from the mock service (over TLS, reached
// through a loopback CONNECT proxy that stands in for the service's hosts),
// the real native side writes the configuration and starts the real
// proxy-client.exe, which tunnels to Debian's ss-server on 127.0.0.1. A
// request through the SOCKS5 front reaches a local origin, the traffic figures
// move, and "Отключить" ends the client.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion_support.hpp"
#include "desktop_session.hpp"
#include "page_support.hpp"
#include "webdriver_client.hpp"

namespace tenvar::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* k_password = "road-pass-1";

// "host:port" of an https origin as the build settings give it (443 unless it names a port).
std::string tunnel_target(std::string origin) {
  if (auto scheme = origin.find("://"); scheme != std::string::npos) origin.erase(0, scheme + 3);
  if (auto path = origin.find('/'); path != std::string::npos) origin.erase(path);
  return origin.find(':') == std::string::npos ? origin + ":443" : origin;
}

std::string host_of(const std::string& target) { return target.substr(0, target.rfind(':')); }

// Live processes whose program is `program`: pids in /proc whose exe link
// points at it and that are not zombies.
std::vector<pid_t> live_processes_of(const fs::path& program) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (link_ec || exe != program) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    const char state = line[close + 2];
    if (state != 'Z' && state != 'X') found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// The node child that runs the mock service and the CONNECT proxy.
class RoadService {
 public:
  RoadService(const fs::path& work, const std::string& key_data,
              const std::vector<std::string>& targets) {
    std::vector<std::string> argv{"node", CONNECT_ROAD_SERVICE_PATH, work.string(), key_data,
                                  "127.0.0.1"};
    argv.insert(argv.end(), targets.begin(), targets.end());
    node_.emplace(argv, true);
    if (auto line = node_->read_line(30s)) ports_ = json::parse(*line, nullptr, false);
  }
  [[nodiscard]] bool ready() const { return ports_.is_object() && ports_.contains("proxy"); }
  [[nodiscard]] std::string failure() { return node_ ? node_->drain_stderr() : "not started"; }
  [[nodiscard]] int proxy_port() const { return ports_["proxy"].get<int>(); }
  [[nodiscard]] std::string cert() const { return ports_["cert"].get<std::string>(); }
  json ask(const std::string& command) {
    node_->send_line(command);
    auto line = node_->read_line(10s);
    return line ? json::parse(*line, nullptr, false) : json();
  }

 private:
  std::optional<Process> node_;
  json ports_;
};

// One run of the application under its own driver. It holds the one-instance
// endpoint, so it is waited for at the end: a later start would only hand
// over to it.
class AppRun {
 public:
  explicit AppRun(const fs::path& binary) : binary_(binary) {
    if (!driver_.ready()) {
      error_ = "WebKitWebDriver did not start";
      return;
    }
    WebDriverReply session = driver_.new_session(binary.string(), {});
    id_ = session.value.value("sessionId", "");
    if (session.status != 200 || id_.empty()) error_ = "no session: " + session.value.dump();
  }
  ~AppRun() {
    if (!id_.empty()) driver_.delete_session(id_);
    for (int i = 0; i < 100 && !live_processes_of(binary_).empty(); ++i)
      std::this_thread::sleep_for(100ms);
  }
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;

  [[nodiscard]] std::string started() {
    if (!error_.empty()) return error_;
    return poll(k_loaded, true, 20s) == true ? "" : "the page did not finish loading";
  }
  json run(const std::string& script) {
    WebDriverReply r = driver_.execute(id_, script);
    return r.status == 200 ? r.value : json{{"script failed", r.status}, {"value", r.value}};
  }
  // The script's value once it equals `expected`, or its last value after `limit`.
  json poll(const std::string& script, const json& expected, std::chrono::milliseconds limit) {
    json value = run(script);
    for (auto until = Clock::now() + limit; value != expected && Clock::now() < until;
         value = run(script))
      std::this_thread::sleep_for(100ms);
    return value;
  }
  // Writes each key (JSON text) under "tv:" and starts the page again, so that
  // its start-up reads them as a user's stored choices.
  [[nodiscard]] std::string restart_with(
      const std::vector<std::pair<std::string, std::string>>& stored) {
    std::string script;
    for (const auto& [key, value] : stored)
      script +=
          "localStorage.setItem(" + json("tv:" + key).dump() + ", " + json(value).dump() + ");";
    run(script);
    WebDriverReply r = driver_.refresh(id_);
    if (r.status != 200) return "reload failed: " + r.value.dump();
    return poll(k_loaded, true, 20s) == true ? "" : "the page did not load again";
  }
  // A real pointer click on the card's primary button once it reads `label`.
  [[nodiscard]] std::string press(const std::string& label) {
    constexpr const char* k_button = "#active-server-container [data-slot=\"primary-btn\"]";
    json shown = poll(std::string("var b = document.querySelector('") + k_button +
                          "'); return b ? b.textContent : null;",
                      label, 10s);
    if (shown != label) return "the button reads " + shown.dump();
    std::vector<std::string> found = driver_.find_elements(id_, k_button);
    if (found.size() != 1) return "buttons found: " + std::to_string(found.size());
    WebDriverReply click = driver_.click(id_, found.front());
    return click.status == 200 ? "" : "click failed: " + click.value.dump();
  }

 private:
  fs::path binary_;
  WebDriver driver_;
  std::string id_;
  std::string error_;
};

constexpr const char* k_card =
    "var c = document.querySelector('#active-server-container .server-card');"
    "return c ? {status: c.querySelector('[data-slot=\"conn-status\"]').textContent,"
    " meta: c.querySelector('[data-slot=\"conn-meta\"]').textContent} : null;";

constexpr const char* k_traffic =
    "return {up: VpnState.bytesUp, down: VpnState.bytesDown,"
    " upText: document.getElementById('zrk-stat-up').textContent,"
    " downText: document.getElementById('zrk-stat-down').textContent};";

TEST(ConnectRoad, ProxyModeConnectCarriesTrafficAndDisconnectEndsTheClient) {
  DesktopSession desktop;
  ScopedEnv env;

  // The application and the real tunnel client side by side, as installed.
  const fs::path app_dir = desktop.home() / "app";
  fs::create_directories(app_dir);
  for (auto [from, name] : {std::pair{TENVAR_AUTOMATION_APP_PATH, "tenvar-vpn-automation"},
                            std::pair{PROXY_CLIENT_PATH, "proxy-client.exe"}}) {
    std::error_code linked;
    fs::create_hard_link(from, app_dir / name, linked);
    if (linked) fs::copy_file(from, app_dir / name);
  }
  const fs::path client_program = app_dir / "proxy-client.exe";
  // Whatever happens below, no tunnel client of this test outlives it.
  struct EndClients {
    fs::path program;
    ~EndClients() {
      for (pid_t pid : live_processes_of(program)) ::kill(pid, SIGKILL);
    }
  } end_clients{client_program};

  // The far end: a local origin behind Debian's ss-server.
  const std::string payload(256 * 1024, 'p');
  std::atomic<int> origin_hits{0};
  testing::LocalHttpServer origin;
  origin.routes().Get("/payload", [&](const httplib::Request&, httplib::Response& res) {
    ++origin_hits;
    res.set_content(payload, "application/octet-stream");
  });
  origin.start();
  auto ss_server = testing::start_ss_server(k_password, desktop.home() / "ss-server.log");
  ASSERT_TRUE(ss_server) << "ss-server did not start";
  const std::uint16_t ss_port = ss_server->port;

  // The service, answering a key that names the local ss-server.
  const std::vector<std::string> targets{tunnel_target(TENVAR_TEST_API_ORIGIN),
                                         tunnel_target(TENVAR_TEST_SITE_ORIGIN)};
  const std::string key_data = std::string(k_password) + "@127.0.0.1:" + std::to_string(ss_port);
  RoadService service(desktop.home(), key_data, targets);
  ASSERT_TRUE(service.ready()) << service.failure();

  const std::string proxy = "http://127.0.0.1:" + std::to_string(service.proxy_port());
  env.set("http_proxy", proxy);
  env.set("https_proxy", proxy);
  env.set("no_proxy", "127.0.0.1,localhost");
  env.set("GTK_THEME", std::nullopt);
  env.set("TENVAR_AUTOMATION_SERVICE_CERT", service.cert());
  env.set("TENVAR_AUTOMATION_SERVICE_HOSTS", host_of(targets[0]) + "," + host_of(targets[1]));

  const std::uint16_t socks_port = testing::free_port();
  AppRun app(app_dir / "tenvar-vpn-automation");
  ASSERT_EQ(app.started(), "");
  // The application has its environment now; the test's own requests must not
  // follow it (curl would let no_proxy send the SOCKS5 fetch around the tunnel).
  env.restore();
  // Signed in, with the SOCKS5 proxy mode turned on at a port of the test's choosing.
  ASSERT_EQ(app.restart_with({{"auth_token", "\"t\""},
                              {"mode_proxy", "true"},
                              {"mode_proxyPort", std::to_string(socks_port)}}),
            "");
  ASSERT_EQ(app.run("return [VpnModes.proxy, VpnModes.proxyPort];"), json({true, socks_port}));
  ASSERT_EQ(app.poll(k_card, json{{"status", "○ Отключено"}, {"meta", ""}}, 10s),
            json({{"status", "○ Отключено"}, {"meta", ""}}));

  ASSERT_EQ(app.press("Подключить"), "");
  const json connected{{"status", "● Подключено"}, {"meta", "127.0.0.1"}};
  ASSERT_EQ(app.poll(k_card, connected, 30s), connected)
      << "key requests: " << service.ask("calls POST /api/client/key")
      << "\nfailure reports: " << service.ask("calls POST /api/client/connection-failure")
      << "\ntunnels: " << service.ask("tunnels");

  // The key came from the service for the signed-in user, and no host failed on the way.
  json key_calls = service.ask("calls POST /api/client/key");
  ASSERT_TRUE(key_calls.is_array() && !key_calls.empty()) << key_calls;
  EXPECT_EQ(key_calls.back()["token"], "t");
  EXPECT_EQ(service.ask("calls POST /api/client/connection-failure"), json::array());

  // The real client runs from beside the application, with its SOCKS5 front up.
  std::vector<pid_t> clients = live_processes_of(client_program);
  ASSERT_EQ(clients.size(), 1u);
  const pid_t client = clients.front();
  ASSERT_TRUE(testing::wait_for_listening_port(client, socks_port))
      << "the front is not the client's";

  const json before = app.run(k_traffic);
  auto fetched = testing::fetch_via_socks(
      "http://127.0.0.1:" + std::to_string(origin.port()) + "/payload", socks_port, 20'000);
  ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, payload);
  EXPECT_EQ(origin_hits.load(), 1);
  // It went through the tunnel, not around it.
  EXPECT_NE(testing::read_file(desktop.home() / "ss-server.log")
                .find("connect to 127.0.0.1:" + std::to_string(origin.port())),
            std::string::npos);

  // The figures follow the client's totals: polled every two seconds.
  auto carried = [&payload](const json& figures) {
    return figures["down"].is_number() && figures["up"].is_number() &&
           figures["down"].get<double>() >= static_cast<double>(payload.size()) &&
           figures["up"].get<double>() > 0;
  };
  json after = app.run(k_traffic);
  for (auto until = Clock::now() + 15s; !carried(after) && Clock::now() < until;
       after = app.run(k_traffic))
    std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(after["down"].is_number() && after["up"].is_number()) << after;
  EXPECT_GE(after["down"].get<double>(), static_cast<double>(payload.size())) << after;
  EXPECT_GT(after["up"].get<double>(), 0) << after;
  EXPECT_NE(after["downText"], before["downText"]) << after;
  EXPECT_NE(after["upText"], before["upText"]) << after;
  EXPECT_EQ(app.run(k_card), connected);

  ASSERT_EQ(app.press("Отключить"), "");
  const json disconnected{{"status", "○ Отключено"}, {"meta", ""}};
  EXPECT_EQ(app.poll(k_card, disconnected, 15s), disconnected);
  // The card turns only once the stop has ended and reaped the client: nothing
  // runs, nothing is left to reap.
  EXPECT_EQ(::kill(client, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(live_processes_of(client_program), std::vector<pid_t>{});
  EXPECT_FALSE(testing::port_open(socks_port));
  EXPECT_EQ(app.run("return Store.get('vpn_session');"), nullptr);
}

// The application dies without a word (SIGKILL, as a crash or the task
// manager ends it) while its tunnel client runs: the client goes with it at
// once, and the session it leaves on disk is taken up by the next start.
TEST(ConnectRoad, AKilledApplicationTakesItsClientAlongAndTheNextStartRecoversTheSession) {
  DesktopSession desktop;
  ScopedEnv env;
  const fs::path app_dir = desktop.home() / "app";
  fs::create_directories(app_dir);
  for (auto [from, name] : {std::pair{TENVAR_AUTOMATION_APP_PATH, "tenvar-vpn-automation"},
                            std::pair{PROXY_CLIENT_PATH, "proxy-client.exe"}}) {
    std::error_code linked;
    fs::create_hard_link(from, app_dir / name, linked);
    if (linked) fs::copy_file(from, app_dir / name);
  }
  const fs::path app_program = app_dir / "tenvar-vpn-automation";
  const fs::path client_program = app_dir / "proxy-client.exe";
  struct EndClients {
    fs::path program;
    ~EndClients() {
      for (pid_t pid : live_processes_of(program)) ::kill(pid, SIGKILL);
    }
  } end_clients{client_program};

  auto ss_server = testing::start_ss_server(k_password, desktop.home() / "ss-server.log");
  ASSERT_TRUE(ss_server) << "ss-server did not start";
  const std::uint16_t ss_port = ss_server->port;
  const std::vector<std::string> targets{tunnel_target(TENVAR_TEST_API_ORIGIN),
                                         tunnel_target(TENVAR_TEST_SITE_ORIGIN)};
  RoadService service(desktop.home(),
                      std::string(k_password) + "@127.0.0.1:" + std::to_string(ss_port), targets);
  ASSERT_TRUE(service.ready()) << service.failure();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(service.proxy_port());
  env.set("http_proxy", proxy);
  env.set("https_proxy", proxy);
  env.set("no_proxy", "127.0.0.1,localhost");
  env.set("GTK_THEME", std::nullopt);
  env.set("TENVAR_AUTOMATION_SERVICE_CERT", service.cert());
  env.set("TENVAR_AUTOMATION_SERVICE_HOSTS", host_of(targets[0]) + "," + host_of(targets[1]));
  const fs::path session_file =
      desktop.home() / "data" / "com.tenvar.vpn.windows" / "tv_analytics_session.json";

  {
    AppRun app(app_program);
    ASSERT_EQ(app.started(), "");
    const std::uint16_t socks_port = testing::free_port();
    ASSERT_EQ(app.restart_with({{"auth_token", "\"t\""},
                                {"mode_proxy", "true"},
                                {"mode_proxyPort", std::to_string(socks_port)}}),
              "");
    ASSERT_EQ(app.press("Подключить"), "");
    const json connected{{"status", "● Подключено"}, {"meta", "127.0.0.1"}};
    ASSERT_EQ(app.poll(k_card, connected, 30s), connected);
    std::vector<pid_t> clients = live_processes_of(client_program);
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_TRUE(testing::wait_for_listening_port(clients.front(), socks_port))
        << "the front is not the client's";
    ASSERT_TRUE(fs::exists(session_file)) << "the running session is on disk";
    EXPECT_NE(testing::read_file(session_file).find("\"server\":\"127.0.0.1\""), std::string::npos);

    std::vector<pid_t> apps = live_processes_of(app_program);
    ASSERT_EQ(apps.size(), 1u);
    ASSERT_EQ(::kill(apps.front(), SIGKILL), 0);
    // Gone within a second of its parent, with its front closed.
    const auto until = Clock::now() + 1s;
    // (A dying process loses its program link before its sockets close.)
    while ((!live_processes_of(client_program).empty() || testing::port_open(socks_port)) &&
           Clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_processes_of(client_program), std::vector<pid_t>{})
        << "the tunnel client outlived the killed application by a second";
    EXPECT_FALSE(testing::port_open(socks_port));
    EXPECT_TRUE(fs::exists(session_file)) << "a killed run leaves its session behind";
  }

  // The next start finds the session before the page can call anything, and
  // reports it as killed: the record is taken up and gone, and its end event
  // reaches the service.
  AppRun again(app_program);
  ASSERT_EQ(again.started(), "");
  EXPECT_FALSE(fs::exists(session_file)) << "the next start did not take up the killed session";
  EXPECT_EQ(live_processes_of(client_program), std::vector<pid_t>{});
  auto events_named = [&](const std::string& name) {
    std::vector<json> found;
    json calls = service.ask("calls POST /Analitica/api/analytics.php");
    if (!calls.is_array()) return found;
    for (const json& call : calls) {
      const json& body = call["body"];
      if (!body.is_object() || !body["events"].is_array()) continue;
      for (const json& event : body["events"])
        if (event.value("event", "") == name)
          found.push_back({{"session_id", body["session_id"]}, {"data", event["data"]}});
    }
    return found;
  };
  std::vector<json> ends = events_named("vpn_session_end");
  for (auto until = Clock::now() + 15s; ends.empty() && Clock::now() < until;
       ends = events_named("vpn_session_end"))
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ends.size(), 1u) << service.ask("calls POST /Analitica/api/analytics.php");
  EXPECT_EQ(ends[0]["data"]["end_reason"], "killed_recovered") << ends[0];
  EXPECT_EQ(ends[0]["data"]["server"], "127.0.0.1") << ends[0];
  // The end closes the session the killed run opened.
  std::vector<json> starts = events_named("vpn_session_start");
  ASSERT_EQ(starts.size(), 1u) << "the killed run's start went out too";
  EXPECT_EQ(ends[0]["session_id"], starts[0]["session_id"]);
  EXPECT_EQ(ends[0]["data"]["proto"], starts[0]["data"]["proto"]);
}

}  // namespace
}  // namespace tenvar::e2e
