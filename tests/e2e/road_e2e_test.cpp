// The whole road of the local run in the real application: the automation
// build in a private X display, driven through WebKitWebDriver, against the
// local stand-in service (fresh state) and Debian's ss-server. Through the
// screens: register, sign out, sign in, turn on the SOCKS5 proxy mode, press
// "Подключить"; a fetch through the front reaches a local origin over the
// tunnel and the traffic figures move; "Отключить" ends the client; sign out.
// The same road in vpn mode runs as root in network namespaces of its own.
// Then scripts/run itself around the application, in both modes, ended by
// each signal and by the application's own exit.
//
// A build configured as scripts/run configures it (origins
// http://127.0.0.1:N) reaches the stand-in directly; a default build (the
// placeholder hosts) reaches it over TLS behind a loopback CONNECT proxy.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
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
#include <ostream>
#include <regex>
#include <sstream>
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

// Menu, "Настройки", "Режим прокси SOCKS5" on at `socks_port`, back to the card.
void turn_on_proxy_mode(AppRun& app, std::uint16_t socks_port) {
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
}

// "Подключить" on the card as it reads `disconnected`, until it reads
// connected to `server`: the stand-in handed out one key and heard of no
// failure.
template <class Service>
void connect_from_card(AppRun& app, Service& service, const json& disconnected,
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
  ASSERT_NO_FATAL_FAILURE(turn_on_proxy_mode(app, socks_port));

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

// scripts/run as a new user runs it, around the installed application (the
// browser WebDriver starts is a small script that execs it), in a client
// namespace of the test's own whose default route leads to a server
// namespace with an outside origin. In proxy mode a loopback origin and the
// outside one are reached through the tunnel; in vpn mode the outside one is,
// with the script's ss-server on the same machine. Then the script is ended
// one way or another, and nothing it started may outlive it: the
// application, the stand-in, ss-server, the tunnel client and its keeper,
// the device, the routes and the policy rules.
enum class Ended { script, application, stand_in, ss_server };

struct RunEnding {
  const char* name;
  Ended what;  // script, stand_in, ss_server: by `signal`; application: its own exit
  int signal;
  bool vpn;
};

void PrintTo(const RunEnding& e, std::ostream* out) { *out << e.name; }

// The stand-in that scripts/run started, told by its log.
class ScriptStandIn {
 public:
  explicit ScriptStandIn(fs::path log) : log_(std::move(log)) {}
  // "METHOD /path STATUS" of every request so far.
  json requests() const {
    json out = json::array();
    std::istringstream lines(testing::read_file(log_));
    for (std::string line; std::getline(lines, line);) {
      auto space = line.find(' ');
      std::string entry = space == std::string::npos ? "" : line.substr(space + 1);
      if (entry.starts_with("GET ") || entry.starts_with("POST ") || entry.starts_with("PUT ") ||
          entry.starts_with("DELETE ") || entry.starts_with("OPTIONS "))
        out.push_back(entry);
    }
    return out;
  }
  std::size_t count(const std::string& entry) const {
    json all = requests();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), json(entry)));
  }

 private:
  fs::path log_;
};

// True once `pid` is gone or a zombie.
bool ended(pid_t pid) {
  std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

bool wait_ended(pid_t pid, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms))
    if (ended(pid)) return true;
  return ended(pid);
}

// Every policy rule and route of the calling thread's namespace.
std::string rules_and_routes() {
  return testing::ip({"rule", "show"}).out + testing::ip({"-6", "rule", "show"}).out +
         testing::ip({"route", "show", "table", "all"}).out +
         testing::ip({"-6", "route", "show", "table", "all"}).out;
}

// The port of a build whose service origin is http://127.0.0.1:N, else 0.
std::uint16_t local_origin_port() {
  const std::string origin = TENVAR_TEST_API_ORIGIN;
  const std::string prefix = "http://127.0.0.1:";
  if (!origin.starts_with(prefix) || origin != TENVAR_TEST_SITE_ORIGIN) return 0;
  return static_cast<std::uint16_t>(std::stoi(origin.substr(prefix.size())));
}

// How long scripts/run may take to end, as its own comment states it ("...
// within N s").
std::chrono::seconds run_end_bound() {
  static const std::chrono::seconds bound = [] {
    std::smatch found;
    const std::string text = testing::read_file(RUN_SCRIPT_PATH);
    return std::regex_search(text, found, std::regex(R"(within (\d+) s[:.])"))
               ? std::chrono::seconds(std::stoi(found[1]))
               : std::chrono::seconds(0);
  }();
  return bound;
}

// Whatever a failed case leaves: the script is asked to end, as a user would.
struct EndsScript {
  pid_t pid = -1;
  ~EndsScript() {
    if (pid > 0 && !ended(pid)) {
      ::kill(pid, SIGTERM);
      (void)wait_ended(pid, std::max<std::chrono::milliseconds>(run_end_bound(), 30s));
    }
  }
};

// The process that listens on TCP port `port` of the calling thread's
// namespace, or 0.
pid_t listener_of(std::uint16_t port) {
  const auto run = testing::run_tool("/usr/bin/ss", {"-Htlnp", "sport = :" + std::to_string(port)});
  std::smatch found;
  return std::regex_search(run.out, found, std::regex(R"(pid=(\d+))"))
             ? static_cast<pid_t>(std::stol(found[1]))
             : 0;
}

// The real user id of `pid`, or -1.
long owner_of(pid_t pid) {
  std::istringstream status(testing::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Uid:")) return std::stol(line.substr(4));
  return -1;
}

// True if a process of the user nobody may signal `pid`.
bool nobody_may_signal(pid_t pid) {
  return testing::run_tool("/usr/bin/setpriv",
                           {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "kill", "-0",
                            std::to_string(pid)})
             .status == 0;
}

// One raw request to 127.0.0.1:`port`; the whole answer.
std::string raw_request(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

// The uid of the system user the script runs ss-server as, or -1.
long road_uid() {
  const passwd* user = ::getpwnam("tenvar-road");
  return user ? static_cast<long>(user->pw_uid) : -1;
}

std::string ending_name(const ::testing::TestParamInfo<RunEnding>& param) {
  return param.param.name;
}

class ScriptRunEnds : public ::testing::TestWithParam<RunEnding> {};

TEST_P(ScriptRunEnds, ReachesEveryDestinationThenEndsEverythingItStarted) {
  const RunEnding& ending = GetParam();
  testing::TunLab lab;
  ASSERT_TRUE(lab.ready()) << "network namespaces could not be made: " << lab.error();
  ThreadInNetns inside(lab.client());
  ASSERT_TRUE(inside.entered()) << "could not enter the client namespace " << lab.client();
  const std::string before = rules_and_routes();

  DesktopSession desktop;
  ScopedEnv env;
  const InstalledApp installed(desktop.home());
  const fs::path home = desktop.home();

  // A loopback origin beside the script, and one outside the machine.
  const std::string payload(160 * 1024, 'l');
  std::atomic<int> loopback_hits{0};
  testing::LocalHttpServer loopback;
  loopback.routes().Get("/payload", [&](const httplib::Request&, httplib::Response& res) {
    ++loopback_hits;
    res.set_content(payload, "application/octet-stream");
  });
  loopback.start();
  testing::LabOrigin outside(192 * 1024);
  ASSERT_TRUE(outside.start(lab.server())) << "the outside origin did not start";
  const std::string outside_path = "/bytes/" + std::to_string(outside.blob().size());

  // The stand-in's port is the build's own when its origins are local;
  // otherwise the window reaches it through a TLS front for the build's hosts.
  std::uint16_t port = local_origin_port();
  std::optional<Process> front;
  if (port == 0) {
    port = testing::free_port();
    front.emplace(std::vector<std::string>{"node", ROAD_SERVICE_PATH, "--front", home.string(),
                                           std::to_string(port), TENVAR_TEST_API_ORIGIN,
                                           TENVAR_TEST_SITE_ORIGIN},
                  true);
    auto line = front->read_line(30s);
    ASSERT_TRUE(line) << front->drain_stderr();
    json info = json::parse(*line, nullptr, false);
    ASSERT_TRUE(info.is_object()) << *line;
    point_window_at(env, info["proxy"].get<int>(), info["cert"], info["hosts"]);
  } else {
    point_window_at(env, 0, "", "");
  }
  env.set("TENVAR_STAND_IN_PORT", std::to_string(port));
  env.set("TENVAR_REGISTRATION_TOKEN", TENVAR_TEST_REGISTRATION_TOKEN);

  const fs::path pid_file = home / "run.pid", run_log = home / "run.log";
  const fs::path browser = home / "run-app";
  std::ofstream(browser) << "#!/bin/sh\necho $$ >'" << pid_file.string() << "'\nexec '"
                         << RUN_SCRIPT_PATH << "' --app '" << installed.app.string() << "' >'"
                         << run_log.string() << "' 2>&1\n";
  fs::permissions(browser, fs::perms::owner_all);

  AppRun app(browser.string());
  EndsScript script;
  ASSERT_EQ(app.started(), "") << testing::read_file(run_log);
  env.restore();
  script.pid = static_cast<pid_t>(std::stol("0" + testing::read_file(pid_file)));
  ASSERT_GT(script.pid, 0);
  ASSERT_NE(
      testing::read_file("/proc/" + std::to_string(script.pid) + "/cmdline").find("scripts/run"),
      std::string::npos);
  const std::string log = testing::read_file(run_log);
  const std::string ss_marker = "ss-server on 127.0.0.1:";
  const auto ss_at = log.find(ss_marker);
  ASSERT_NE(ss_at, std::string::npos) << log;
  const auto ss_port = static_cast<std::uint16_t>(std::stoi(log.substr(ss_at + ss_marker.size())));
  const fs::path data = home / "data" / "tenvar-stand-in";
  ScriptStandIn service(data / "stand-in.log");

  ASSERT_EQ(app.show("screen-auth"), "");
  const std::string email = "run-" + random_hex(4) + "@example.org";
  ASSERT_EQ(submit_auth(app, "Зарегистрироваться", "auth-email-input", email,
                        "run pass " + random_hex(4)),
            "");
  const std::uint16_t socks_port = testing::free_port();
  if (!ending.vpn) {
    ASSERT_NO_FATAL_FAILURE(turn_on_proxy_mode(app, socks_port));
  }
  const json disconnected{{"status", "○ Отключено"}, {"meta", ""}};
  ASSERT_NO_FATAL_FAILURE(connect_from_card(app, service, disconnected, "127.0.0.1"));
  ASSERT_FALSE(live_processes_of(installed.client).empty());

  const json before_traffic = app.run(k_traffic);
  if (ending.vpn) {
    ASSERT_TRUE(lab.wait_device_up()) << lab.client_routes();
    auto fetched = testing::fetch_plain(testing::lab_url("198.18.1.1", outside_path), 20'000);
    ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.body, outside.blob());
  } else {
    ASSERT_TRUE(testing::wait_for_port(socks_port));
    auto near = testing::fetch_via_socks(
        "http://127.0.0.1:" + std::to_string(loopback.port()) + "/payload", socks_port, 20'000);
    ASSERT_EQ(near.code, CURLE_OK) << curl_easy_strerror(near.code);
    EXPECT_EQ(near.body, payload);
    EXPECT_EQ(loopback_hits.load(), 1);
    EXPECT_NE(testing::read_file(data / "ss-server.log")
                  .find("connect to 127.0.0.1:" + std::to_string(loopback.port())),
              std::string::npos);
    auto far =
        testing::fetch_via_socks(testing::lab_url("198.18.1.1", outside_path), socks_port, 20'000);
    ASSERT_EQ(far.code, CURLE_OK) << curl_easy_strerror(far.code);
    EXPECT_EQ(far.body, outside.blob());
  }
  // Through the script's ss-server, and counted on the card.
  EXPECT_NE(testing::read_file(data / "ss-server.log").find("connect to 198.18.1.1:8080"),
            std::string::npos);
  json after_traffic = traffic_once_carried(app, static_cast<double>(outside.blob().size()));
  EXPECT_TRUE(carried(after_traffic, static_cast<double>(outside.blob().size())))
      << after_traffic << " before: " << before_traffic;

  ASSERT_FALSE(live_processes_of(installed.app).empty());
  ASSERT_TRUE(testing::port_open(ss_port));
  ASSERT_TRUE(testing::port_open(port));

  // A request line the stand-in cannot read is answered, and it goes on.
  EXPECT_TRUE(raw_request(port,
                          "GET http://[ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Connection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 400 "));
  EXPECT_TRUE(raw_request(port,
                          "GET /v/v.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Connection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 200 "));
  // Only the build's registration token registers (the window's did above).
  const std::string other_body =
      R"({"email":"other@example.org","pass":"other pass","device_uuid":"x-1"})";
  const std::string other_client =
      "POST /api/client/register HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nX-ZRK-Token: tvreg-other-token0001\r\n"
      "Content-Length: " +
      std::to_string(other_body.size()) + "\r\n\r\n" + other_body;
  EXPECT_TRUE(raw_request(port, other_client).starts_with("HTTP/1.1 403 "));
  EXPECT_EQ(service.count("POST /api/client/register 200"), 1u) << service.requests();

  // ss-server runs as the road's own system user: nobody's programs cannot
  // end it, and the policy rules name that user.
  const pid_t ss_pid = listener_of(ss_port), stand_in_pid = listener_of(port);
  ASSERT_GT(ss_pid, 0);
  ASSERT_GT(stand_in_pid, 0);
  ASSERT_GT(road_uid(), 0);
  EXPECT_EQ(owner_of(ss_pid), road_uid());
  EXPECT_FALSE(nobody_may_signal(ss_pid));
  const std::string uidrange =
      "uidrange " + std::to_string(road_uid()) + "-" + std::to_string(road_uid());
  EXPECT_NE(testing::ip({"rule", "show", "pref", "10880"}).out.find(uidrange), std::string::npos)
      << testing::ip({"rule", "show"}).out;
  EXPECT_FALSE(ended(script.pid));

  switch (ending.what) {
    case Ended::script:
      ASSERT_EQ(::kill(script.pid, ending.signal), 0);
      break;
    case Ended::stand_in:
      ASSERT_EQ(::kill(stand_in_pid, ending.signal), 0);
      break;
    case Ended::ss_server:
      ASSERT_EQ(::kill(ss_pid, ending.signal), 0);
      break;
    case Ended::application:
      // The driver closes the view: the application ends by itself.
      (void)app.driver().delete_session(app.id());
      break;
  }
  ASSERT_GT(run_end_bound(), 0s) << "scripts/run states no bound of its end";
  ASSERT_TRUE(wait_ended(script.pid, run_end_bound())) << testing::read_file(run_log);

  // The moment the script has ended, all it started has too.
  EXPECT_EQ(live_processes_of(installed.app), std::vector<pid_t>{});
  EXPECT_EQ(live_processes_of(installed.client), std::vector<pid_t>{});
  EXPECT_FALSE(testing::port_open(ss_port)) << "ss-server still listens";
  EXPECT_FALSE(testing::port_open(port)) << "the stand-in still listens";
  EXPECT_EQ(rules_and_routes(), before);
  EXPECT_EQ(lab.client_links().find("tun0"), std::string::npos) << lab.client_links();
}

// The start time of `pid` (its stat's 22nd field), or empty.
std::string start_time_of(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

// Processes of a killed run that a failed case leaves are killed at its end,
// each only while it is still the same process.
struct KillsLeftovers {
  std::vector<std::pair<pid_t, std::string>> processes;
  void add(pid_t pid) { processes.emplace_back(pid, start_time_of(pid)); }
  ~KillsLeftovers() {
    for (const auto& [pid, started] : processes)
      if (!started.empty() && start_time_of(pid) == started) ::kill(pid, SIGKILL);
  }
};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// scripts/run killed outright (SIGKILL: a closed session, the OOM killer)
// leaves its road running: the application, the stand-in, ss-server and the
// policy rules. The next run of the same user ends exactly those (a process
// its record names with another start time is someone else's and stays), and
// starts on the same stand-in port; ended in turn, it leaves nothing.
TEST(ScriptRunKilled, TheNextRunEndsTheRoadItLeftAndStarts) {
  testing::TunLab lab;
  ASSERT_TRUE(lab.ready()) << "network namespaces could not be made: " << lab.error();
  ThreadInNetns inside(lab.client());
  ASSERT_TRUE(inside.entered()) << "could not enter the client namespace " << lab.client();
  const std::string before = rules_and_routes();

  DesktopSession desktop;
  ScopedEnv env;
  const InstalledApp installed(desktop.home());
  const fs::path home = desktop.home();
  std::uint16_t port = local_origin_port();
  if (port == 0) port = testing::free_port();
  point_window_at(env, 0, "", "");
  env.set("TENVAR_STAND_IN_PORT", std::to_string(port));
  env.set("TENVAR_REGISTRATION_TOKEN", TENVAR_TEST_REGISTRATION_TOKEN);

  // One run of the script around the application, as the road test starts it.
  auto browser_for = [&](const std::string& name) {
    const fs::path browser = home / name;
    std::ofstream(browser) << "#!/bin/sh\necho $$ >'" << (home / (name + ".pid")).string()
                           << "'\nexec '" << RUN_SCRIPT_PATH << "' --app '"
                           << installed.app.string() << "' >'" << (home / (name + ".log")).string()
                           << "' 2>&1\n";
    fs::permissions(browser, fs::perms::owner_all);
    return browser.string();
  };
  auto script_of = [&](const std::string& name) {
    return static_cast<pid_t>(std::stol("0" + testing::read_file(home / (name + ".pid"))));
  };
  auto ss_port_of = [&](const std::string& name) {
    const std::string log = testing::read_file(home / (name + ".log"));
    const std::string marker = "ss-server on 127.0.0.1:";
    const auto at = log.find(marker);
    return at == std::string::npos
               ? std::uint16_t{0}
               : static_cast<std::uint16_t>(std::stoi(log.substr(at + marker.size())));
  };

  KillsLeftovers leftovers;
  pid_t old_app = 0, old_stand_in = 0, old_ss = 0;
  std::uint16_t old_ss_port = 0;
  // The first run's driver stays: its end would end the processes it started.
  AppRun first(browser_for("first"));
  {
    ASSERT_EQ(first.started(), "") << testing::read_file(home / "first.log");
    const pid_t script = script_of("first");
    ASSERT_GT(script, 0);
    old_ss_port = ss_port_of("first");
    ASSERT_GT(old_ss_port, 0) << testing::read_file(home / "first.log");
    const std::vector<pid_t> apps = live_processes_of(installed.app);
    ASSERT_EQ(apps.size(), 1u);
    old_app = apps.front();
    old_stand_in = listener_of(port);
    old_ss = listener_of(old_ss_port);
    for (pid_t pid : {old_app, old_stand_in, old_ss}) leftovers.add(pid);
    ASSERT_GT(old_stand_in, 0);
    ASSERT_GT(old_ss, 0);
    ASSERT_EQ(::kill(script, SIGKILL), 0);
    ASSERT_TRUE(wait_ended(script, 10s));
  }
  // What it left runs on.
  EXPECT_FALSE(ended(old_app));
  EXPECT_TRUE(testing::port_open(port));
  EXPECT_TRUE(testing::port_open(old_ss_port));
  EXPECT_EQ(occurrences(testing::ip({"rule", "show"}).out, "lookup 10880"), 1u);

  // A process that the record names with a start time of its own is not the
  // run's: it stays.
  Process decoy({"/bin/sleep", "1000"});
  const fs::path record = home / "runtime" / "tenvar-road.run";
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(fs::status(record).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  {
    std::ofstream(record, std::ios::app)
        << "process " << decoy.pid() << " " << start_time_of(decoy.pid()) << "1\n";
  }

  AppRun second(browser_for("second"));
  EndsScript script;
  ASSERT_EQ(second.started(), "") << testing::read_file(home / "second.log");
  env.restore();
  script.pid = script_of("second");
  ASSERT_GT(script.pid, 0);
  EXPECT_TRUE(ended(old_app));
  EXPECT_TRUE(ended(old_stand_in));
  EXPECT_TRUE(ended(old_ss));
  EXPECT_TRUE(decoy.running());
  EXPECT_EQ(live_processes_of(installed.app).size(), 1u);
  const std::uint16_t ss_port = ss_port_of("second");
  EXPECT_GT(ss_port, 0);
  EXPECT_GT(listener_of(port), 0);
  EXPECT_EQ(occurrences(testing::ip({"rule", "show"}).out, "lookup 10880"), 1u)
      << testing::ip({"rule", "show"}).out;

  ASSERT_EQ(::kill(script.pid, SIGTERM), 0);
  ASSERT_GT(run_end_bound(), 0s) << "scripts/run states no bound of its end";
  ASSERT_TRUE(wait_ended(script.pid, run_end_bound())) << testing::read_file(home / "second.log");
  EXPECT_EQ(live_processes_of(installed.app), std::vector<pid_t>{});
  EXPECT_FALSE(testing::port_open(port));
  EXPECT_FALSE(testing::port_open(ss_port));
  EXPECT_EQ(rules_and_routes(), before);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(decoy.running());
}

INSTANTIATE_TEST_SUITE_P(
    Road, ScriptRunEnds,
    ::testing::Values(RunEnding{"InterruptInProxyMode", Ended::script, SIGINT, false},
                      RunEnding{"TerminateInVpnMode", Ended::script, SIGTERM, true},
                      RunEnding{"HangupInProxyMode", Ended::script, SIGHUP, false},
                      RunEnding{"ApplicationExitInVpnMode", Ended::application, 0, true},
                      RunEnding{"StandInKilledInProxyMode", Ended::stand_in, SIGKILL, false},
                      RunEnding{"SsServerKilledInVpnMode", Ended::ss_server, SIGKILL, true}),
    ending_name);

}  // namespace
}  // namespace tenvar::e2e
