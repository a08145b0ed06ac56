// The real proxy-client.exe and Kx.exe under Wine against Debian's ss-server,
// which with-ss-server starts on loopback (TENVAR_SS_PORT, TENVAR_SS_PASSWORD).
// The origin is an echo server of the test's own; a SOCKS5 client of the
// test's own sends through the program and reads the echo back.

#include <winsock2.h>

#include <gtest/gtest.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../native/support/child_run.hpp"
#include "platform/file.hpp"
#include "socks_support.hpp"
#include "win_support.hpp"

namespace tenvar::win32_testing {
namespace {

using asio::ip::tcp;

using Running = testing::RunningChild;

// `program` beside the test, once it listens on `port`.
std::optional<Running> start(const wchar_t* program, std::vector<std::string> args,
                             const std::filesystem::path& err, std::uint16_t port) {
  // Standard error goes to `err`; a spawn that fails gives no child to wait on.
  auto running = testing::spawn_err_logged(beside_test(program), std::move(args), err);
  if (!running) return std::nullopt;
  // The wait ends when the port opens or the child exits; the second running() check still refuses
  // a child that died, even if its port was seen open.
  if (!eventually([&] { return port_open(port) || !running->running(); }) || !running->running())
    return std::nullopt;
  return running;
}

// Each test gets its own scratch folder and echo origin; SetUp takes the server's port and
// password from the environment with-ss-server sets.
class CompanionInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // atoi gives 0 for an empty or non-numeric value, which the assertion below catches.
    ss_port_ = static_cast<std::uint16_t>(std::atoi(environment("TENVAR_SS_PORT").c_str()));
    password_ = environment("TENVAR_SS_PASSWORD");
    ASSERT_NE(ss_port_, 0) << "run through tests/win32/with-ss-server, which starts ss-server";
    ASSERT_FALSE(password_.empty());
    // Fails early, before any program is started, when the server is not listening.
    ASSERT_TRUE(port_open(ss_port_)) << "ss-server is not listening on " << ss_port_;
  }

  // proxy_config.ini in the proxy mode, as the application writes it.
  std::filesystem::path write_config(std::uint16_t front, const std::string& password,
                                     const std::string& vpn_extra = "") {
    auto ini = folder_.path() / "proxy_config.ini";
    // Binary mode keeps the line ends a single newline. With extra lines the mode becomes vpn, and
    // those lines sit under [vpn] before [client].
    std::ofstream(ini, std::ios::binary)
        << "[vpn]\nmode = " << (vpn_extra.empty() ? "proxy" : "vpn") << "\n"
        << "bypass = [\"10.99.0.0/16\"]\n"
        << vpn_extra << "[client]\nlocal_host = 127.0.0.1\nlocal_port = " << front
        << "\nremote_host = 127.0.0.1\nremote_port = " << ss_port_
        << "\n[client_auth]\nkey = " << password
        << "\n[timeouts]\nconnection = 5\nread = 10\n[transport]\nretry_timeout_ms = 200\n"
        << "[logging]\nlevel = DEBUG\n";
    return ini;
  }

  // Each call picks a new free port and moves front_ to it, and rewrites the same ini, so front_
  // always names the latest client.
  std::optional<Running> proxy_client(const std::string& password) {
    std::uint16_t front = free_port();
    front_ = front;
    auto ini = write_config(front, password);
    return start(L"proxy-client.exe", {"-config", ini.string()}, folder_.path() / "stderr.log",
                 front);
  }

  // Carries the fixture's password and server port, with the "#local" tag.
  std::string ss_uri() const {
    return "ss://chacha20-ietf-poly1305:" + password_ + "@127.0.0.1:" + std::to_string(ss_port_) +
           "#local";
  }

  ScratchFolder folder_;
  EchoOrigin origin_;
  std::uint16_t ss_port_ = 0;
  std::uint16_t front_ = 0;
  std::string password_;
};

TEST_F(CompanionInterop, ProxyModeCarriesBothDirectionsIntact) {
  auto client = proxy_client(password_);
  // On failure the client's standard error log is shown.
  ASSERT_TRUE(client) << read_file(folder_.path() / "stderr.log");
  struct Case {
    const char* host;
    std::size_t size;
  };
  for (const Case& c :
       {Case{"127.0.0.1", 1}, Case{"127.0.0.1", 8 * k_mib}, Case{"localhost", k_mib}}) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.size));
    auto got = through_socks(front_, c.host, origin_.port(), first(c.size));
    EXPECT_TRUE(got.connected);
    EXPECT_EQ(got.echoed.size(), c.size);
    // Compared with == so that a mismatch does not print megabytes of both buffers.
    EXPECT_TRUE(got.echoed == first(c.size)) << "the echo differs from what was sent";
  }
  // The client still runs after all three exchanges.
  EXPECT_TRUE(client->running());
}

TEST_F(CompanionInterop, TrafficFileCountsThePayload) {
  auto client = proxy_client(password_);
  ASSERT_TRUE(client);
  auto got = through_socks(front_, "127.0.0.1", origin_.port(), first(k_mib));
  ASSERT_EQ(got.echoed.size(), k_mib);
  // Rewritten about once a second while the program runs.
  nlohmann::json seen;
  EXPECT_TRUE(eventually([&] {
    // Parsing without exceptions yields a non-object for a half-written file, so the poll simply
    // tries again.
    seen = nlohmann::json::parse(read_file(folder_.path() / "zrk_traffic.json"), nullptr, false);
    return seen.is_object() && seen.value("bytes_down", 0ull) >= k_mib;
  })) << seen.dump();
  // Exactly one MiB each way: the file counts the payload alone, not the encryption overhead.
  EXPECT_EQ(seen.value("bytes_up", 0ull), k_mib);
  EXPECT_EQ(seen.value("bytes_down", 0ull), k_mib);
}

TEST_F(CompanionInterop, WrongPasswordFailsThatConnectionAndKeepsServing) {
  auto client = proxy_client("not-the-password");
  ASSERT_TRUE(client);
  auto refused = through_socks(front_, "127.0.0.1", origin_.port(), first(1000));
  // A wrongly keyed connection gets nothing echoed, and the client goes on serving.
  EXPECT_TRUE(refused.echoed.empty()) << "ss-server cannot have opened what was sealed wrongly";
  EXPECT_TRUE(client->running());

  // The same program with the right key, on the same origin, works.
  auto right = proxy_client(password_);
  ASSERT_TRUE(right);
  EXPECT_EQ(through_socks(front_, "127.0.0.1", origin_.port(), first(1000)).echoed, first(1000));
}

TEST_F(CompanionInterop, VpnModeEndsWithItsOwnCodeAndReason) {
  auto ini = write_config(free_port(), password_,
                          "tun_name = tenvar0\ntun_fd = -1\ntun_mtu = 1400\n"
                          "tun_addr = 10.66.0.2/24\ndns_snoop = false\nsni_bypass = false\n");
  // Runs the program to its end and captures its status and standard error.
  auto ended = testing::run_captured(beside_test(L"proxy-client.exe"), {"-config", ini.string()});
  ASSERT_TRUE(ended);
  // Status 9 with the Wintun message, for the vpn mode.
  EXPECT_EQ(ended->status, 9);
  EXPECT_NE(ended->err.find("[vpn] mode = vpn needs a TUN driver (Wintun)"), std::string::npos)
      << ended->err;
  // The refusal comes before the traffic file is created in the config's folder.
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "zrk_traffic.json"))
      << "refused before anything was made";
}

TEST_F(CompanionInterop, KxServesTheSubscriptionsServer) {
  struct Case {
    std::string sub;
    bool carries;
  };
  // The second subscription's only server has the wrong key.
  const std::string wrong =
      "ss://chacha20-ietf-poly1305:wrong@127.0.0.1:" + std::to_string(ss_port_);
  for (const Case& c : {Case{ss_uri(), true}, Case{wrong, false}}) {
    SCOPED_TRACE(c.sub);
    // Each case runs its own Kx on a fresh port.
    std::uint16_t port = free_port();
    auto kx =
        start(L"Kx.exe", {"-sub", c.sub, "-listen", "127.0.0.1", "-port", std::to_string(port)},
              folder_.path() / "kx_stderr.log", port);
    ASSERT_TRUE(kx) << read_file(folder_.path() / "kx_stderr.log");
    // The working server carries 2 MiB; the wrong key only has to swallow 1000 bytes.
    const std::size_t size = c.carries ? 2 * k_mib : 1000;
    auto got = through_socks(port, "127.0.0.1", origin_.port(), first(size));
    if (c.carries)
      EXPECT_TRUE(got.echoed == first(size));
    else
      EXPECT_TRUE(got.echoed.empty());
    // Kx keeps running after a failed connection as after a good one.
    EXPECT_TRUE(kx->running());
  }
}

TEST_F(CompanionInterop, KxRefusesASubscriptionWithoutUsableServers) {
  auto ended = testing::run_captured(
      beside_test(L"Kx.exe"),
      {"-sub", "ss://aes-256-gcm:p@127.0.0.1:1", "-port", std::to_string(free_port())});
  ASSERT_TRUE(ended);
  // A subscription whose only server cannot be used ends Kx with status 7 before it serves.
  EXPECT_EQ(ended->status, 7) << ended->err;
}

}  // namespace
}  // namespace tenvar::win32_testing
