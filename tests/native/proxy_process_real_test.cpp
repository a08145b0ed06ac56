// The process commands with the real proxy-client.exe beside this program and
// Debian's ss-server as its server: what the real client can show (start,
// status, traffic, logs, a refused second start, stop) is tested here; the
// fake keeps only the exits and outputs it scripts.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commands/proxy_config.hpp"
#include "commands/proxy_process.hpp"
#include "commands/traffic.hpp"
#include "companion_support.hpp"
#include "support/log_capture.hpp"
#include "support/recording_analytics.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const k_password = "real-client-pass";

class RealClient : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::start_ss_server(k_password, tmp.path() / "ss-server.log");
    ASSERT_TRUE(server_) << "ss-server did not start";
    http_.routes().Get("/payload", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300 * 1024, 'p'), "application/octet-stream");
    });
    http_.start();
  }
  void TearDown() override { (void)stop_proxy_client(manager, vpn, analytics); }

  fs::path folder() const { return tmp.work(); }

  // Config and start through the commands, on a port of the test's choosing:
  // the client refuses port 0, so a port another process took first is
  // picked again. The started answer, with the client listening.
  Result<json> start_listening(const std::string& host = "127.0.0.1") {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = testing::free_port();
      auto written = write_proxy_config(ProxyConfig{{{"vpn_mode", "proxy"},
                                                     {"local_port", std::to_string(port)},
                                                     {"remote_host", "127.0.0.1"},
                                                     {"remote_port", std::to_string(server_->port)},
                                                     {"key_auth", k_password},
                                                     {"level", "DEBUG"}}},
                                        manager);
      if (!written) return fail(written.error());
      VpnSettings settings;
      settings.host = host;
      settings.mode = "proxy";
      auto started = start_proxy_client(settings, manager, vpn, analytics);
      if (!started) return started;
      const auto pid = static_cast<pid_t>((*started)["pid"].get<std::uint32_t>());
      if (testing::wait_for_listening_port(pid, port)) return started;
      const std::string err = testing::read_file(folder() / "proxy_stderr.log");
      if (err.find("Address already in use") == std::string::npos)
        return fail("the client did not listen: " + err);
      (void)stop_proxy_client(manager, vpn, analytics);
    }
    return fail("no free port could be had");
  }
  testing::Fetched fetch() {
    return testing::fetch_via_socks("http://localhost:" + std::to_string(http_.port()) + "/payload",
                                    port, 20'000);
  }

  testing::ScopedTmpdir tmp;
  ProxyManager manager;
  vpn_manager::VpnManager vpn;
  testing::RecordingAnalytics analytics;
  std::uint16_t port = 0;

 private:
  std::optional<testing::SsServer> server_;
  testing::LocalHttpServer http_;
};

TEST_F(RealClient, StartStatusTrafficAndStop) {
  testing::LogCapture logs;
  auto started = start_listening("203.0.113.5");
  ASSERT_TRUE(started) << started.error();
  const auto pid = (*started)["pid"].get<std::uint32_t>();
  EXPECT_EQ(started->dump(),
            json({{"message", "proxy-client.exe успешно запущен"}, {"pid", pid}, {"success", true}})
                .dump());
  // Run with its config, as the commands give it.
  EXPECT_EQ(testing::read_file("/proc/" + std::to_string(pid) + "/cmdline"),
            (fs::read_symlink("/proc/self/exe").parent_path() / "proxy-client.exe").string() +
                std::string("\0-config\0", 9) + (folder() / "proxy_config.ini").string() +
                std::string(1, '\0'));
  EXPECT_EQ(get_proxy_status(manager, analytics).dump(),
            json({{"exit_code", nullptr}, {"pid", pid}, {"running", true}}).dump());
  EXPECT_TRUE(vpn.is_connected());
  EXPECT_EQ(vpn.current_server(), "203.0.113.5");
  EXPECT_EQ(analytics.calls(), std::vector<std::string>{"start_session 203.0.113.5 proxy app " +
                                                        (folder() / "proxy_stderr.log").string()});
  auto lines = logs.lines();
  auto has = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  EXPECT_TRUE(has(
      "tenvar_win::commands info proxy-client logs: " + (folder() / "proxy_stdout.log").string() +
      " / " + (folder() / "proxy_stderr.log").string()));
  EXPECT_TRUE(has("tenvar_win::commands info Starting proxy-client.exe"));
  EXPECT_TRUE(has("tenvar_win::commands info proxy-client.exe (PID " + std::to_string(pid) +
                  ") привязан к Job Object"));
  EXPECT_TRUE(
      has("tenvar_win::commands info proxy-client.exe запущен с PID: " + std::to_string(pid)));

  // Traffic through the tunnel reaches the traffic command, and the
  // client's own log lands in the working folder.
  auto fetched = fetch();
  ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
  EXPECT_EQ(fetched.body, std::string(300 * 1024, 'p'));
  // The client rewrites its totals about once a second.
  for (int i = 0; i < 100 && get_traffic().bytes_down < fetched.body.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(get_traffic().bytes_down, fetched.body.size());
  EXPECT_GT(get_traffic().bytes_up, 0u);
  EXPECT_FALSE(testing::read_file(folder() / "proxy_stderr.log").empty());

  EXPECT_EQ(disconnect_vpn(manager, vpn, analytics).dump(),
            R"({"message":"proxy-client.exe успешно остановлен","success":true})");
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "stopped and reaped";
  EXPECT_FALSE(testing::port_open(port));
  EXPECT_FALSE(vpn.is_connected());
  EXPECT_EQ(analytics.calls().back(), "end_session user -");
  EXPECT_EQ(get_proxy_status(manager, analytics).dump(), R"({"pid":null,"running":false})");
}

TEST_F(RealClient, ASecondStartIsRefusedAndLeavesTheRunningClientAndItsLogsAlone) {
  auto first = start_listening();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(fetch().code, CURLE_OK);  // something in the logs
  const std::string out = testing::read_file(folder() / "proxy_stdout.log");
  const std::string err = testing::read_file(folder() / "proxy_stderr.log");
  ASSERT_FALSE(err.empty());

  VpnSettings other;
  other.host = "other";
  other.mode = "proxy";
  auto second = start_proxy_client(other, manager, vpn, analytics);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Proxy client уже запущен");
  EXPECT_EQ(get_proxy_status(manager, analytics)["pid"], (*first)["pid"]);
  EXPECT_EQ(vpn.current_server(), "127.0.0.1");
  EXPECT_EQ(analytics.calls().size(), 1u);
  // Still serving, and its logs were not truncated by the refused start.
  auto again = fetch();
  EXPECT_EQ(again.code, CURLE_OK);
  EXPECT_EQ(testing::read_file(folder() / "proxy_stdout.log").substr(0, out.size()), out);
  EXPECT_EQ(testing::read_file(folder() / "proxy_stderr.log").substr(0, err.size()), err);
}

// The fake stands in for the real client only where it is no more lenient:
// every config the real client refuses, the fake refuses with the same code
// and the same line.
TEST(FakeTunnelClient, RefusesEveryConfigTheRealClientRefuses) {
  testing::ScopedTmpdir tmp;
  ::setenv("TENVAR_FAKE_EXIT", "0", 1);  // a fake that accepted would end at once with 0
  const std::string valid =
      "[client]\nlocal_host = 127.0.0.1\nlocal_port = 1080\nremote_host = 127.0.0.1\n"
      "remote_port = 8388\n[timeouts]\nconnection = 60\nread = 30\n[logging]\nlevel = INFO\n"
      "[transport]\nretry_timeout_ms = 200\n[client_auth]\nkey = k\n[vpn]\nmode = proxy\n";
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = valid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* name;
    std::string ini;
  } cases[] = {
      {"port 0", replaced("local_port = 1080", "local_port = 0")},
      {"port out of range", replaced("remote_port = 8388", "remote_port = 65536")},
      {"no remote host", replaced("remote_host = 127.0.0.1\n", "")},
      {"no mode", replaced("[vpn]\nmode = proxy\n", "")},
      {"unknown mode", replaced("mode = proxy", "mode = tunnel")},
      {"a line that is no INI", valid + "garbage\n"},
      {"a subscription without a server",
       valid + "[zrk]\nenabled = true\nsub = nothing\nsocks_port = 10808\n"},
  };
  const fs::path ini = tmp.path() / "proxy_config.ini";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(ini, std::ios::binary | std::ios::trunc) << c.ini;
    auto real = testing::run_captured(PROXY_CLIENT_PATH, {"-config", ini.string()});
    auto fake = testing::run_captured(FAKE_PROXY_CLIENT_PATH, {"-config", ini.string()});
    ASSERT_TRUE(real && fake);
    EXPECT_NE(real->status, 0) << "the real client must refuse this case: " << real->err;
    EXPECT_EQ(fake->status, real->status) << fake->err;
    EXPECT_EQ(fake->err, real->err);
  }
  // A folder and a missing file are no config either.
  for (const fs::path& path : {tmp.path(), tmp.path() / "missing.ini"}) {
    auto real = testing::run_captured(PROXY_CLIENT_PATH, {"-config", path.string()});
    auto fake = testing::run_captured(FAKE_PROXY_CLIENT_PATH, {"-config", path.string()});
    ASSERT_TRUE(real && fake);
    EXPECT_EQ(real->status, 3);
    EXPECT_EQ(fake->status, real->status);
    EXPECT_EQ(fake->err, real->err);
  }
  ::unsetenv("TENVAR_FAKE_EXIT");
}

}  // namespace
}  // namespace tenvar::commands
