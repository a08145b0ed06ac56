// The partner subscription as a route, against Debian's ss-server: the
// whitelist route of proxy-client.exe, Kx.exe, and -zrkapi over the route.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "commands/proxy_config.hpp"
#include "companion_support.hpp"
#include "support/scoped_tmpdir.hpp"
#include "support/zrkapi_cases.hpp"

namespace tenvar::testing {
namespace {

constexpr std::size_t k_mib = 1024 * 1024;
const char* const k_password = "route-pass";

std::string ss_uri(std::uint16_t port, const std::string& password) {
  return "ss://" + base64("chacha20-ietf-poly1305:" + password) +
         "@127.0.0.1:" + std::to_string(port) + "#local";
}

const std::string& blob() {
  static const std::string data = patterned_bytes(4 * k_mib);
  return data;
}

RunningChild spawn_logged(const char* program, std::vector<std::string> args,
                          const std::filesystem::path& err_log) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  auto err = platform::create_truncated(err_log);
  EXPECT_TRUE(err);
  if (err) options.err = platform::ToFile{std::move(*err)};
  options.in = platform::Input::empty;
  options.job_ready = true;
  auto child = platform::spawn(std::move(options));
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return RunningChild(std::move(*child));
}

// Polls for the child's own exit, for at most `bound`; returns at once when it exits.
std::optional<std::int32_t> exit_within(RunningChild& child, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto status = child.get().try_wait();
    if (status && status->has_value()) return **status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::int32_t> exit_within_10s(RunningChild& child) {
  return exit_within(child, std::chrono::seconds(10));
}

// The engine checks its traffic limit every 100 ms, and nothing tells from
// outside that a check found the count below it; so an engine that must go on
// is watched for an exit over three of its checks, failing as soon as it ends.
constexpr std::chrono::milliseconds k_three_limit_checks{300};

std::int32_t terminate(RunningChild& child) {
  EXPECT_EQ(::kill(static_cast<pid_t>(child.get().pid()), SIGTERM), 0);
  auto status = child.get().wait();
  return status ? *status : -1;
}

class SubscriptionRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    serve_bytes(http_, blob());
    server_ = start_ss_server(k_password, tmp_.path() / "ss-server.log");
    ASSERT_TRUE(server_.has_value()) << "ss-server did not start";
    ss_port_ = server_->port;
  }
  // A server that refuses connections first, then the live one.
  std::string subscription() const {
    return ss_uri(refusing_.port(), k_password) + "\n" + ss_uri(ss_port_, k_password) + "\n";
  }
  std::string url(std::size_t size) const {
    return "http://localhost:" + std::to_string(http_.port()) + "/bytes/" + std::to_string(size);
  }
  // How many connections ss-server has relayed to the HTTP server by name.
  std::size_t server_connects() const {
    return ss_server_connects(tmp_.path() / "ss-server.log", http_.port());
  }
  void expect_body(const Fetched& fetched, std::size_t size) const {
    ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(sha256_hex(fetched.body), sha256_hex(std::string_view(blob()).substr(0, size)));
  }

  std::filesystem::path kx_log() const { return tmp_.path() / "kx_stderr.log"; }
  // Kx.exe on a port of its own, `args` before "-port".
  std::optional<std::pair<RunningChild, std::uint16_t>> start_kx(std::vector<std::string> args) {
    return start_on_free_port(
        [&](std::uint16_t port) -> std::optional<RunningChild> {
          std::vector<std::string> these = args;
          these.insert(these.end(), {"-port", std::to_string(port)});
          return spawn_logged(KX_PATH, these, kx_log());
        },
        kx_log());
  }

  ScopedTmpdir tmp_;
  LocalHttpServer http_;
  ClosedPort refusing_;
  std::uint16_t ss_port_ = 0;
  std::optional<SsServer> server_;
};

TEST_F(SubscriptionRoute, WhitelistRouteServesOnSocksPortThroughTheSubscription) {
  // The page's whitelist map: the mode stays "vpn" unless the proxy switch is on.
  for (const char* mode : {"vpn", "proxy"}) {
    SCOPED_TRACE(mode);
    std::filesystem::path ini, err_log;
    auto started = start_on_free_port(
        [&](std::uint16_t socks_port) -> std::optional<RunningChild> {
          commands::ProxyManager manager;
          // local_port differs from socks_port here so that the test sees which one is used.
          commands::Settings settings{{"vpn_mode", mode},
                                      {"local_port", std::to_string(free_port())},
                                      {"zrk_enabled", "true"},
                                      {"zrk_sub", base64(subscription())},
                                      {"zrk_socks_port", std::to_string(socks_port)}};
          auto written = commands::write_proxy_config({settings}, manager);
          EXPECT_TRUE(written) << written.error();
          if (!written) return std::nullopt;
          ini = (*written)["path"].get<std::string>();
          err_log = ini.parent_path() / "proxy_stderr.log";
          return spawn_logged(PROXY_CLIENT_PATH, {"-config", ini.string()}, err_log);
        },
        err_log);
    ASSERT_TRUE(started) << read_file(err_log);
    auto& [client, socks_port] = *started;

    std::size_t before = server_connects();
    expect_body(fetch_via_socks(url(k_mib), socks_port), k_mib);
    EXPECT_EQ(server_connects(), before + 1) << "the body came through ss-server";
    EXPECT_EQ(terminate(client), 0);
    EXPECT_GE(nlohmann::json::parse(read_file(ini.parent_path() / "zrk_traffic.json"))
                  .at("bytes_down")
                  .get<std::uint64_t>(),
              k_mib);
  }
}

// The subscription and the device id on Kx.exe's command line are read, then
// wiped: the process list shows the options without their secrets.
TEST_F(SubscriptionRoute, KxWipesItsSecretsFromTheCommandLineOnceRead) {
  const std::string sub = subscription();
  auto started = start_kx({"-sub", sub, "-hwid", "hw-secret-77"});
  ASSERT_TRUE(started) << read_file(kx_log());
  auto& [kx, port] = *started;
  std::string shown = read_file("/proc/" + std::to_string(kx.get().pid()) + "/cmdline");
  EXPECT_NE(shown.find("-sub"), std::string::npos);
  EXPECT_EQ(shown.find("hw-secret-77"), std::string::npos) << "the device id is visible";
  EXPECT_EQ(shown.find(sub.substr(0, 12)), std::string::npos) << "the subscription is visible";
  // And the engine still serves with what it read.
  expect_body(fetch_via_socks(url(1024), port), 1024);
}

TEST_F(SubscriptionRoute, KxRelaysThroughTheSubscriptionAndEndsAtItsLimit) {
  auto started = start_kx({"-sub", subscription(), "-hwid", "hw-1", "-device", "desk", "-name",
                           "srv", "-limit", "2", "-listen", "127.0.0.1"});
  ASSERT_TRUE(started) << read_file(kx_log());
  auto& [kx, port] = *started;

  expect_body(fetch_via_socks(url(k_mib), port), k_mib);
  EXPECT_EQ(server_connects(), 1u);
  EXPECT_EQ(exit_within(kx, k_three_limit_checks), std::nullopt)
      << "1 MiB of a 2 MB limit must not end it";

  // This transfer crosses the limit, which may end the engine before it completes.
  (void)fetch_via_socks(url(2 * k_mib), port);
  EXPECT_EQ(exit_within_10s(kx), std::optional<std::int32_t>(0))
      << read_file(tmp_.path() / "kx_stderr.log");
  EXPECT_FALSE(port_open(port));
}

TEST_F(SubscriptionRoute, KxWithoutLimitRunsUntilSigterm) {
  for (const char* limit : {"0", "-5"}) {
    SCOPED_TRACE(limit);
    auto started = start_kx({"-sub", base64(subscription()), "-limit", limit});
    ASSERT_TRUE(started) << read_file(kx_log());
    auto& [kx, port] = *started;
    expect_body(fetch_via_socks(url(2 * k_mib), port), 2 * k_mib);
    EXPECT_EQ(exit_within(kx, k_three_limit_checks), std::nullopt) << read_file(kx_log());
    EXPECT_EQ(terminate(kx), 0);
  }
}

TEST(KxStart, BadCommandLinesAndSubscriptionsEndWithAReason) {
  ScopedTmpdir tmp;
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* reason;
  };
  const std::string sub = ss_uri(1, "pw");
  const Case cases[] = {
      {{"-sub"}, 2, "-sub has no value"},
      {{"-sub", sub, "-speed", "1"}, 2, "unknown option -speed"},
      {{"-sub", sub, "-port", "0"}, 2, "-port \"0\""},
      {{"-sub", sub, "-limit", "1MB"}, 2, "-limit \"1MB\""},
      {{}, 7, "-sub: subscription is empty"},
      {{"-sub", "ss://aes-256-gcm:pw@127.0.0.1:1"}, 7, "not supported"},
      {{"-sub", sub, "-listen", "localhost"}, 5, "cannot listen on localhost:10808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto ended = run_captured(KX_PATH, c.args);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, c.code);
    EXPECT_NE(ended->err.find(c.reason), std::string::npos) << ended->err;
  }
}

nlohmann::ordered_json zrkapi(const nlohmann::json& request) {
  auto answer = run_zrkapi(PROXY_CLIENT_PATH, zrkapi_argument(request));
  return answer.exit == 0 ? answer.raw : nullptr;
}

TEST_F(SubscriptionRoute, ZrkapiCarriesEachRequestThroughTheSubscriptionsServer) {
  expect_requests_carried_through_the_subscription(
      PROXY_CLIENT_PATH, base64(ss_uri(ss_port_, k_password) + "\n"),
      [&](std::uint16_t port) { return ss_server_connects(tmp_.path() / "ss-server.log", port); });
}

TEST_F(SubscriptionRoute, ZrkapiTakesThePartnerRouteWhenConfigIsASubscription) {
  std::atomic<int> served{0};
  http_.routes().Post("/api", [&](const httplib::Request& req, httplib::Response& res) {
    ++served;
    res.status = 202;
    res.set_content("got " + req.body, "text/plain");
  });
  auto request = [&](const std::string& config) {
    return nlohmann::json{{"method", "POST"},
                          {"url", "http://localhost:" + std::to_string(http_.port()) + "/api"},
                          {"headers", nlohmann::json::object()},
                          {"body", "ping"},
                          {"config", config}};
  };
  auto through = zrkapi(request(base64(subscription())));
  EXPECT_EQ(through,
            (nlohmann::ordered_json{{"status", 202}, {"body", "got ping"}, {"error", ""}}));
  EXPECT_EQ(server_connects(), 1u) << "the partner route goes through ss-server";

  EXPECT_EQ(served.load(), 1);

  // Anything that is not a subscription (the engine's JSON configuration) is
  // answered with an error and sent nowhere, directly or through the server.
  auto unread = zrkapi(request(base64(R"({"outbounds":[]})")));
  ASSERT_TRUE(unread.is_object());
  EXPECT_EQ(unread["status"], 0);
  EXPECT_NE(unread["error"], "");
  EXPECT_EQ(server_connects(), 1u);
  EXPECT_EQ(served.load(), 1);

  // A subscription whose only server is down gives no answer, and says so.
  auto down = zrkapi(request(base64(ss_uri(refusing_.port(), k_password))));
  ASSERT_TRUE(down.is_object());
  EXPECT_EQ(down["status"], 0);
  EXPECT_EQ(down["body"], "");
  EXPECT_NE(down["error"], "");
}

// The loopback port a process of `program` listens on, once it listens on one.
std::optional<std::uint16_t> listening_port_of(const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    if (fs::read_symlink(process.path() / "exe", ec) != fs::canonical(program) || ec) continue;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", ec)) {
      std::string link = fs::read_symlink(fd.path(), ec).string();
      if (!ec && link.starts_with("socket:[")) sockets.insert(link.substr(8, link.size() - 9));
    }
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && local.starts_with("0100007F:") && sockets.contains(inode))
      return static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16));
  }
  return std::nullopt;
}

// While a -zrkapi request over the partner route waits for its answer, its
// front on a loopback port relays for nobody else: another user (nobody,
// through curl, with no login or a guessed one) and another process get no
// connection through the partner's server, not even to the request's own
// host and port, nor to that host at another port.
TEST_F(SubscriptionRoute, ZrkapiFrontServesOnlyItsOwnRequestsDestination) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root: the other user is nobody";
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  http_.routes().Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    arrived.set_value();
    released.wait();
    res.set_content("held", "text/plain");
  });
  std::atomic<int> probed{0};
  http_.routes().Get("/probe", [&](const httplib::Request&, httplib::Response& res) {
    ++probed;
    res.set_content("probed", "text/plain");
  });
  HttpOrigin other;
  const std::string own = "localhost:" + std::to_string(http_.port());
  auto answer = std::async(std::launch::async, [&] {
    return zrkapi({{"method", "GET"},
                   {"url", "http://" + own + "/held"},
                   {"config", base64(subscription())}});
  });
  arrived.get_future().wait();
  const std::size_t through_before = server_connects();
  const auto front = listening_port_of(PROXY_CLIENT_PATH);
  EXPECT_TRUE(front) << "the request's front was not found";
  if (front) {
    const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(*front);
    const std::pair<const char*, std::vector<std::string>> tries[] = {
        {"no login", {}},
        {"a guessed login", {"--proxy-user", "zrkapi:guess"}},
    };
    for (const auto& [name, login] : tries) {
      for (const std::string& url : {"http://" + own + "/probe", other.origin() + "/hello"}) {
        SCOPED_TRACE(std::string(name) + ", " + url);
        std::vector<std::string> args{"--reuid=65534",
                                      "--regid=65534",
                                      "--clear-groups",
                                      "--",
                                      "/usr/bin/curl",
                                      "-sS",
                                      "-m",
                                      "20",
                                      "-x",
                                      proxy};
        args.insert(args.end(), login.begin(), login.end());
        args.push_back(url);
        auto as_nobody = run_captured("/usr/bin/setpriv", args);
        EXPECT_TRUE(as_nobody && as_nobody->status != 0) << (as_nobody ? as_nobody->out : "");
      }
    }

    // Another process of this user, asking for the request's own host at its
    // own port and at another one, offering no login.
    for (const std::uint16_t port : {http_.port(), other.port()}) {
      SCOPED_TRACE(port);
      asio::io_context io;
      asio::ip::tcp::socket socks(io);
      std::error_code ec;
      socks.connect({asio::ip::address_v4::loopback(), *front}, ec);
      std::vector<std::uint8_t> hello{5,   1,   0,   5,   1,   0,   3,   9,  'l',
                                      'o', 'c', 'a', 'l', 'h', 'o', 's', 't'};
      hello.push_back(static_cast<std::uint8_t>(port >> 8));
      hello.push_back(static_cast<std::uint8_t>(port & 0xFF));
      if (!ec) asio::write(socks, asio::buffer(hello), ec);
      std::array<std::uint8_t, 2> method{};
      if (!ec) asio::read(socks, asio::buffer(method), ec);
      EXPECT_TRUE(ec || method[1] == 0xFF) << "a client without the login was served";
    }
  }
  EXPECT_EQ(probed.load(), 0) << "the front relayed to its target for someone else";
  EXPECT_EQ(other.served(), 0u) << "the front relayed for someone else";
  EXPECT_EQ(server_connects(), through_before);
  release.set_value();
  EXPECT_EQ(answer.get(),
            (nlohmann::ordered_json{{"status", 200}, {"body", "held"}, {"error", ""}}));
}

}  // namespace
}  // namespace tenvar::testing
