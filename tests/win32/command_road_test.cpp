// The whole tunnel road on Windows: the command driver (the real dispatcher)
// writes the config and starts the real proxy-client.exe, whose SOCKS5 front
// carries a connection through Debian's ss-server (with-ss-server, loopback)
// to an echo origin of the test's own; then the traffic, the stop and the
// closed front.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "repl_child.hpp"
#include "socks_support.hpp"
#include "win_support.hpp"

namespace tenvar::win32_testing {
namespace {

using nlohmann::json;

TEST(Win32CommandRoad, TheDriverRunsTheRealClientThroughSsServerAndStopsIt) {
  const std::string ss_port = environment("TENVAR_SS_PORT");
  const std::string password = environment("TENVAR_SS_PASSWORD");
  ASSERT_FALSE(ss_port.empty() || password.empty()) << "run through with-ss-server";
  ScratchFolder temp;
  EchoOrigin origin;
  ReplChild repl(temp.path());
  ASSERT_TRUE(repl.started());

  const std::uint16_t front = free_port();
  const json settings = {{"remote_host", "127.0.0.1"}, {"remote_port", ss_port},
                         {"key_auth", password},       {"local_port", std::to_string(front)},
                         {"vpn_mode", "proxy"},        {"time_enabled", "false"}};
  auto written = repl.call("generate_proxy_config", {{"config", {{"settings", settings}}}});
  ASSERT_EQ(written["ok"]["success"], true) << written;

  const json vpn = {{"host", "127.0.0.1"},
                    {"port", ss_port},
                    {"key", password},
                    {"proxy", true},
                    {"proxyPort", std::to_string(front)},
                    {"mode", "proxy"}};
  auto started = repl.call("start_proxy_client", {{"settings", vpn}});
  ASSERT_TRUE(started["ok"]["pid"].is_number_unsigned()) << started;
  ProcessHandle client(static_cast<DWORD>(started["ok"]["pid"].get<std::uint32_t>()), SYNCHRONIZE);
  ASSERT_NE(client.handle, nullptr);
  ASSERT_TRUE(eventually([&] { return port_open(front); }))
      << read_file(temp.path() / "tenvar" / "proxy_stderr.log");

  const auto payload = first(k_mib);
  auto exchange = through_socks(front, "127.0.0.1", origin.port(), payload);
  EXPECT_TRUE(exchange.connected);
  EXPECT_EQ(exchange.echoed, payload);
  EXPECT_EQ(repl.call("get_proxy_status")["ok"]["running"], true);
  // The client's traffic file counts the payload both ways, as the page reads it.
  json traffic;
  EXPECT_TRUE(eventually([&] {
    traffic = repl.call("get_traffic")["ok"];
    return traffic.value("bytes_up", 0u) >= k_mib && traffic.value("bytes_down", 0u) >= k_mib;
  })) << traffic;

  EXPECT_EQ(repl.call("stop_proxy_client")["ok"]["success"], true);
  EXPECT_TRUE(client.ended_within(30000));
  EXPECT_FALSE(port_open(front));
  EXPECT_EQ(repl.call("get_proxy_status")["ok"], json({{"pid", nullptr}, {"running", false}}));
  EXPECT_EQ(repl.finish(), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace tenvar::win32_testing
