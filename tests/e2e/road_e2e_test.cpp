// The whole road of the local run in the real application: the automation
// build in a private X display, driven through WebKitWebDriver, against the
// local stand-in service (fresh state) and Debian's ss-server. Through the
// screens: register, sign out, sign in, turn on the SOCKS5 proxy mode, press
// "Подключить"; a fetch through the front reaches a local origin over the
// tunnel and the traffic figures move; "Отключить" ends the client; sign out.
// The same road in vpn mode runs as root in network namespaces of its own.
//
// A build configured as scripts/run configures it (origins
// http://127.0.0.1:N) reaches the stand-in directly; a default build (the
// placeholder hosts) reaches it over TLS behind a loopback CONNECT proxy.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion_support.hpp"
#include "companion_tun_lab.hpp"
#include "desktop_session.hpp"
#include "page_support.hpp"
#include "road_support.hpp"
#include "webdriver_client.hpp"

namespace tenvar::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += k_digits[b >> 4];
    out += k_digits[b & 15];
  }
  return out;
}

// The stand-in (a node child) at the build's own origins.
class StandIn {
 public:
  StandIn(const fs::path& work, std::uint16_t ss_port)
      : StandIn(work, "127.0.0.1:" + std::to_string(ss_port)) {}
  // `ss_endpoint`: "host:port" of the ss-server the handed-out key names.
  StandIn(const fs::path& work, const std::string& ss_endpoint) {
    node_.emplace(std::vector<std::string>{"node", ROAD_SERVICE_PATH, work.string(), ss_endpoint,
                                           TENVAR_TEST_API_ORIGIN, TENVAR_TEST_SITE_ORIGIN},
                  true);
    if (auto line = node_->read_line(30s)) info_ = json::parse(*line, nullptr, false);
  }
  [[nodiscard]] bool ready() const { return info_.is_object() && info_.contains("state"); }
  [[nodiscard]] std::string failure() { return node_->drain_stderr(); }
  [[nodiscard]] int proxy_port() const { return info_["proxy"].get<int>(); }
  [[nodiscard]] std::string cert() const { return info_["cert"].get<std::string>(); }
  [[nodiscard]] std::string hosts() const { return info_["hosts"].get<std::string>(); }
  [[nodiscard]] json state() const {
    std::ifstream in(info_["state"].get<std::string>());
    return json::parse(in, nullptr, false);
  }
  // "METHOD /path STATUS" of every request so far.
  json requests() {
    node_->send_line("requests");
    auto line = node_->read_line(10s);
    return line ? json::parse(*line, nullptr, false) : json();
  }
  std::size_t count(const std::string& entry) {
    std::size_t n = 0;
    for (const json& r : requests())
      if (r == entry) ++n;
    return n;
  }

 private:
  std::optional<Process> node_;
  json info_;
};

std::string by_id(const std::string& id) {
  return "return document.getElementById(" + json(id).dump() + ");";
}

// The first button under `scope` whose text reads `label`.
std::string button(const std::string& scope, const std::string& label) {
  return "return Array.prototype.filter.call(document.querySelectorAll(" +
         json(scope + " button").dump() +
         "), function (b) { return b.textContent.trim() === " + json(label).dump() + "; })[0];";
}

constexpr const char* k_primary =
    "return document.querySelector('#active-server-container"
    " [data-slot=\"primary-btn\"]');";

// Fills and sends the sign-in sheet in `mode` ("Войти" or "Зарегистрироваться").
std::string submit_auth(AppRun& app, const std::string& opener, const std::string& field,
                        const std::string& login, const std::string& password) {
  if (auto failed = app.click(button("#screen-auth", opener)); !failed.empty()) return failed;
  if (auto failed = app.type(by_id(field), login); !failed.empty()) return failed;
  if (auto failed = app.type(by_id("auth-pass-input"), password); !failed.empty()) return failed;
  if (auto failed = app.click(by_id("auth-submit-btn")); !failed.empty()) return failed;
  if (auto failed = app.show("screen-servers"); !failed.empty())
    return failed + ", auth error line: " +
           app.run("return document.getElementById('auth-error').textContent;").dump();
  return "";
}

std::string sign_out(AppRun& app) {
  if (auto failed = app.click(by_id("header-auth-btn")); !failed.empty()) return failed;
  if (auto failed = app.show("screen-profile"); !failed.empty()) return failed;
  if (auto failed = app.click(button("#screen-profile", "Выйти из аккаунта")); !failed.empty())
    return failed;
  return app.show("screen-auth");
}

// "Подключить" on the card as it reads `disconnected`, until it reads
// connected to `server`: the stand-in handed out one key and heard of no
// failure.
void connect_from_card(AppRun& app, StandIn& service, const json& disconnected,
                       const std::string& server) {
  ASSERT_EQ(app.poll(k_card, disconnected, 10s), disconnected);
  ASSERT_EQ(app.poll("var b = document.querySelector('#active-server-container"
                     " [data-slot=\"primary-btn\"]'); return b ? b.textContent : null;",
                     "Подключить", 10s),
            "Подключить");
  ASSERT_EQ(app.click(k_primary), "");
  const json connected{{"status", "● Подключено"}, {"meta", server}};
  ASSERT_EQ(app.poll(k_card, connected, 30s), connected) << service.requests();
  EXPECT_EQ(service.count("POST /api/client/key 200"), 1u) << service.requests();
  EXPECT_EQ(service.count("POST /api/client/connection-failure 200"), 0u) << service.requests();
}

// The stand-in's open sessions once none is left, or after ten seconds (a
// sign-out's request may still be on its way).
json sessions_left(const StandIn& service) {
  json sessions;
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    sessions = service.state()["sessions"];
    if (sessions.empty()) break;
  }
  return sessions;
}

TEST(Road, RegisterSignInConnectInProxyModeCarryTrafficDisconnectSignOut) {
  DesktopSession desktop;
  ScopedEnv env;

  const InstalledApp installed(desktop.home());
  const fs::path& client_program = installed.client;

  // The far end: a local origin behind Debian's ss-server with a fresh password.
  const std::string payload(192 * 1024, 'r');
  std::atomic<int> origin_hits{0};
  testing::LocalHttpServer origin;
  origin.routes().Get("/payload", [&](const httplib::Request&, httplib::Response& res) {
    ++origin_hits;
    res.set_content(payload, "application/octet-stream");
  });
  origin.start();
  const std::string ss_password = random_hex(12);
  auto ss_server = testing::start_ss_server(ss_password, desktop.home() / "ss-server.log");
  ASSERT_TRUE(ss_server) << "ss-server did not start";
  const std::uint16_t ss_port = ss_server->port;

  env.set("TENVAR_STAND_IN_SS_PASSWORD", ss_password);
  StandIn service(desktop.home(), ss_port);
  ASSERT_TRUE(service.ready()) << service.failure();
  point_window_at(env, service.proxy_port(), service.cert(), service.hosts());

  AppRun app(installed.app);
  ASSERT_EQ(app.started(), "");
  env.restore();
  ASSERT_EQ(app.show("screen-auth"), "");

  // Registration signs in at once; the stand-in keeps only the password's hash.
  const std::string email = "road-" + random_hex(4) + "@example.org";
  const std::string password = "road pass " + random_hex(4);
  ASSERT_EQ(submit_auth(app, "Зарегистрироваться", "auth-email-input", email, password), "");
  EXPECT_EQ(app.run("return Auth.isLoggedIn();"), true);
  json state = service.state();
  ASSERT_EQ(state["accounts"].size(), 1u) << state;
  EXPECT_EQ(state["accounts"][0]["email"], email);
  EXPECT_EQ(state.dump().find(password), std::string::npos);

  ASSERT_EQ(sign_out(app), "");
  EXPECT_EQ(app.run("return Store.get('auth_token');"), nullptr);
  ASSERT_EQ(submit_auth(app, "Войти", "auth-login-input", email, password), "");
  EXPECT_EQ(service.count("POST /api/client/auth 200"), 1u) << service.requests();
  // One device: the same one registered and signed in.
  state = service.state();
  EXPECT_EQ(state["accounts"][0]["devices"].size(), 1u) << state;

  // "Режим прокси SOCKS5" on, at a port of the test's choosing.
  const std::uint16_t socks_port = testing::free_port();
  ASSERT_EQ(app.click("return document.querySelector('#screen-servers [aria-label=\"Меню\"]');"),
            "");
  ASSERT_EQ(app.click("return document.querySelector("
                      "'.sidebar-item[onclick^=\"navigateTo(\\'screen-settings\\')\"]');"),
            "");
  ASSERT_EQ(app.show("screen-settings"), "");
  ASSERT_EQ(app.click("return document.getElementById('toggle-proxy-settings').parentNode;"), "");
  // The caret lands after the old port: Backspaces clear it, Tab commits the new one.
  std::string keys;
  for (int i = 0; i < 6; ++i) keys += "\xEE\x80\x83";
  keys += std::to_string(socks_port) + "\xEE\x80\x84";
  ASSERT_EQ(app.type(by_id("proxy-port-input"), keys), "");
  ASSERT_EQ(app.poll("return [VpnModes.proxy, VpnModes.proxyPort];", json({true, socks_port}), 5s),
            json({true, socks_port}));
  ASSERT_EQ(app.click("return document.querySelector('#screen-settings [aria-label=\"Назад\"]');"),
            "");
  ASSERT_EQ(app.show("screen-servers"), "");

  const json disconnected{{"status", "○ Отключено"}, {"meta", ""}};
  ASSERT_NO_FATAL_FAILURE(connect_from_card(app, service, disconnected, "127.0.0.1"));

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
  // Through the ss-server the stand-in named, with the password it handed out.
  EXPECT_NE(testing::read_file(desktop.home() / "ss-server.log")
                .find("connect to 127.0.0.1:" + std::to_string(origin.port())),
            std::string::npos);

  json after = traffic_once_carried(app, static_cast<double>(payload.size()));
  EXPECT_TRUE(carried(after, static_cast<double>(payload.size()))) << after;
  EXPECT_NE(after["downText"], before["downText"]) << after;
  EXPECT_NE(after["upText"], before["upText"]) << after;

  ASSERT_EQ(app.click(k_primary), "");
  EXPECT_EQ(app.poll(k_card, disconnected, 15s), disconnected);
  EXPECT_EQ(::kill(client, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(live_processes_of(client_program), std::vector<pid_t>{});
  EXPECT_FALSE(testing::port_open(socks_port));

  // Each sign-out ended its session at the stand-in: none is left.
  ASSERT_EQ(sign_out(app), "");
  EXPECT_EQ(app.run("return Store.get('auth_token');"), nullptr);
  EXPECT_EQ(sessions_left(service), json::array());
  EXPECT_EQ(service.count("POST /api/client/logout 200"), 2u) << service.requests();
}

// The calling thread in `netns` until the end of the scope; what it starts
// meanwhile (the display, the driver, the window, the stand-in) stays there.
class ThreadInNetns {
 public:
  explicit ThreadInNetns(const std::string& netns)
      : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    entered_ = home_ >= 0 && testing::enter_netns(netns);
  }
  ~ThreadInNetns() {
    if (entered_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  ThreadInNetns(const ThreadInNetns&) = delete;
  ThreadInNetns& operator=(const ThreadInNetns&) = delete;
  [[nodiscard]] bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

// The INI the running client was started with (its "-config" argument).
std::string client_config_of(pid_t pid) {
  std::string cmdline = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::size_t at = 0; at < cmdline.size();) {
    std::size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-config") return testing::read_file(args[i + 1]);
  return "";
}

// The same road in vpn mode (the default: the proxy switch left off): the
// client makes a TUN device, and a plain fetch of an address beyond the
// ss-server goes through it. Everything runs in a client network namespace
// of the test's own, wired to a server namespace with ss-server and origin.
TEST(Road, RegisterSignInConnectInVpnModeCarryTrafficDisconnectSignOut) {
  testing::TunLab lab;
  ASSERT_TRUE(lab.ready()) << "network namespaces could not be made: " << lab.error();
  ThreadInNetns inside(lab.client());
  ASSERT_TRUE(inside.entered()) << "could not enter the client namespace " << lab.client();
  const std::string routes_before = lab.client_routes();

  DesktopSession desktop;
  ScopedEnv env;

  const InstalledApp installed(desktop.home());
  const fs::path& client_program = installed.client;

  // The far end, in the server namespace: ss-server on 198.18.0.2 and an
  // origin on 198.18.1.1 that only the tunnel leads to.
  testing::LabOrigin origin(256 * 1024);
  ASSERT_TRUE(origin.start(lab.server())) << "the origin did not start";
  auto ss_server = lab.start_ss_server(desktop.home() / "ss-server.log");
  ASSERT_TRUE(ss_server) << "ss-server did not start";

  env.set("TENVAR_STAND_IN_SS_PASSWORD", testing::k_lab_password);
  StandIn service(desktop.home(), "198.18.0.2:" + std::to_string(testing::k_lab_ss_port));
  ASSERT_TRUE(service.ready()) << service.failure();
  point_window_at(env, service.proxy_port(), service.cert(), service.hosts());

  AppRun app(installed.app);
  ASSERT_EQ(app.started(), "");
  env.restore();
  ASSERT_EQ(app.show("screen-auth"), "");

  const std::string email = "road-vpn-" + random_hex(4) + "@example.org";
  const std::string password = "road pass " + random_hex(4);
  ASSERT_EQ(submit_auth(app, "Зарегистрироваться", "auth-email-input", email, password), "");
  ASSERT_EQ(sign_out(app), "");
  ASSERT_EQ(submit_auth(app, "Войти", "auth-login-input", email, password), "");
  EXPECT_EQ(service.count("POST /api/client/auth 200"), 1u) << service.requests();

  // The proxy switch is left as it starts: off.
  EXPECT_EQ(app.run("return VpnModes.proxy;"), false);
  const json disconnected{{"status", "○ Отключено"}, {"meta", ""}};
  ASSERT_NO_FATAL_FAILURE(connect_from_card(app, service, disconnected, "198.18.0.2"));

  // The client and its route keeper, a child of its own that sweeps the
  // routes once the client is gone.
  std::vector<pid_t> running = live_processes_of(client_program);
  std::vector<pid_t> clients, keepers;
  for (pid_t pid : running) {
    std::vector<pid_t> children = testing::children_of(pid);
    if (std::ranges::find_first_of(children, running) != children.end())
      clients.push_back(pid);
    else
      keepers.push_back(pid);
  }
  ASSERT_EQ(clients.size(), 1u) << running.size() << " running";
  ASSERT_EQ(keepers.size(), 1u) << running.size() << " running";
  const pid_t client = clients.front();
  const std::string ini = client_config_of(client);
  EXPECT_NE(ini.find("[vpn]\nmode = vpn\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("remote_host = 198.18.0.2\n"), std::string::npos) << ini;
  ASSERT_TRUE(lab.wait_device_up()) << lab.client_routes();

  // A direct fetch, no proxy: the device carries it, so the origin sees the
  // ss-server side, never the client's own 198.18.0.1.
  const json before = app.run(k_traffic);
  const std::string path = "/bytes/" + std::to_string(origin.blob().size());
  auto fetched = testing::fetch_plain(testing::lab_url("198.18.1.1", path), 20'000);
  ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, origin.blob());
  const std::string peer = origin.peer_of(path);
  EXPECT_NE(peer, "198.18.0.1");
  EXPECT_TRUE(peer == "198.18.0.2" || peer == "198.18.1.1") << peer;
  EXPECT_NE(testing::read_file(desktop.home() / "ss-server.log").find("connect to 198.18.1.1:8080"),
            std::string::npos);

  const double blob_size = static_cast<double>(origin.blob().size());
  json after = traffic_once_carried(app, blob_size);
  EXPECT_TRUE(carried(after, blob_size)) << after;
  EXPECT_NE(after["downText"], before["downText"]) << after;
  EXPECT_NE(after["upText"], before["upText"]) << after;

  // "Отключить": the client ends, its device and routes go with it.
  ASSERT_EQ(app.click(k_primary), "");
  EXPECT_EQ(app.poll(k_card, disconnected, 15s), disconnected);
  EXPECT_EQ(::kill(client, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(live_processes_of(client_program), std::vector<pid_t>{});
  EXPECT_TRUE(lab.wait_routes([&](const std::string& r) { return r == routes_before; }))
      << "before:\n"
      << routes_before << "after:\n"
      << lab.client_routes();
  EXPECT_EQ(lab.client_links().find("tun0"), std::string::npos) << lab.client_links();

  ASSERT_EQ(sign_out(app), "");
  EXPECT_EQ(app.run("return Store.get('auth_token');"), nullptr);
  EXPECT_EQ(sessions_left(service), json::array());
  EXPECT_EQ(service.count("POST /api/client/logout 200"), 2u) << service.requests();
}

}  // namespace
}  // namespace tenvar::e2e
