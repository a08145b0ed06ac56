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

#include "platform/file.hpp"
#include "win_support.hpp"

namespace tenvar::win32_testing {
namespace {

using asio::ip::tcp;
constexpr std::size_t k_mib = 1024 * 1024;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

bool port_open(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  std::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

const std::vector<std::uint8_t>& blob() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(8 * k_mib);
    std::mt19937 gen(42);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
  }();
  return bytes;
}

// Sends back whatever each connection sends, until that connection closes its side.
class EchoOrigin {
 public:
  EchoOrigin() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket peer(io_);
        std::error_code ec;
        acceptor_.accept(peer, ec);
        if (ec || stopping_) return;
        workers_.emplace_back([socket = std::move(peer)]() mutable {
          std::array<char, 65536> buffer{};
          std::error_code error;
          for (;;) {
            std::size_t n = socket.read_some(asio::buffer(buffer), error);
            if (error) break;
            asio::write(socket, asio::buffer(buffer.data(), n), error);
            if (error) break;
          }
          socket.shutdown(tcp::socket::shutdown_send, error);
        });
      }
    });
  }
  ~EchoOrigin() {
    stopping_ = true;
    (void)port_open(port());  // wakes the blocked accept
    thread_.join();
    for (auto& worker : workers_) worker.join();
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
  std::thread thread_;
};

struct Exchange {
  bool connected = false;  // the SOCKS5 reply said success
  std::vector<std::uint8_t> echoed;
};

// A SOCKS5 CONNECT to `host`:`port` through the front, then `payload` out and
// what comes back, until as much came back, the far side closed, or 30 s of
// silence passed.
Exchange through_socks(std::uint16_t front, const std::string& host, std::uint16_t port,
                       const std::vector<std::uint8_t>& payload) {
  Exchange result;
  asio::io_context io;
  tcp::socket socket(io);
  std::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), front), ec);
  if (ec) return result;
  DWORD bound_ms = 30'000;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO,
               reinterpret_cast<const char*>(&bound_ms), sizeof bound_ms);
  std::vector<std::uint8_t> hello{5, 1, 0, 5, 1, 0};
  std::error_code address_ec;
  auto ip = asio::ip::make_address_v4(host, address_ec);
  if (!address_ec) {
    hello.push_back(1);
    auto octets = ip.to_bytes();
    hello.insert(hello.end(), octets.begin(), octets.end());
  } else {
    hello.push_back(3);
    hello.push_back(static_cast<std::uint8_t>(host.size()));
    hello.insert(hello.end(), host.begin(), host.end());
  }
  hello.push_back(static_cast<std::uint8_t>(port >> 8));
  hello.push_back(static_cast<std::uint8_t>(port & 0xFF));
  asio::write(socket, asio::buffer(hello), ec);
  std::array<std::uint8_t, 2> method{};
  asio::read(socket, asio::buffer(method), ec);
  if (ec || method != std::array<std::uint8_t, 2>{5, 0}) return result;
  std::array<std::uint8_t, 4> reply{};
  asio::read(socket, asio::buffer(reply), ec);
  if (ec || reply[0] != 5 || reply[1] != 0) return result;
  std::size_t rest = reply[3] == 1 ? 4 + 2 : reply[3] == 4 ? 16 + 2 : 0;
  std::vector<std::uint8_t> bound(rest);
  asio::read(socket, asio::buffer(bound), ec);
  if (ec || rest == 0) return result;
  result.connected = true;

  // No half-close: the front ends a connection whose client has ended its side.
  std::thread writer([&] {
    std::error_code write_ec;
    asio::write(socket, asio::buffer(payload), write_ec);
  });
  std::array<std::uint8_t, 65536> buffer{};
  while (result.echoed.size() < payload.size()) {
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    result.echoed.insert(result.echoed.end(), buffer.begin(), buffer.begin() + n);
  }
  ::shutdown(socket.native_handle(), SD_BOTH);  // a writer the far side no longer reads ends too
  writer.join();
  return result;
}

std::vector<std::uint8_t> first(std::size_t n) {
  return {blob().begin(), blob().begin() + static_cast<std::ptrdiff_t>(n)};
}

// A started companion program, killed when the object goes.
class Running {
 public:
  explicit Running(platform::Child child) : child_(std::move(child)) {}
  Running(Running&& other) noexcept : child_(std::move(other.child_)) { other.child_.reset(); }
  Running& operator=(Running&&) = delete;
  ~Running() {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait();
    }
  }
  platform::Child& get() { return *child_; }
  [[nodiscard]] bool running() {
    auto status = child_->try_wait();
    return status && !status->has_value();
  }

 private:
  std::optional<platform::Child> child_;
};

std::optional<Running> start(const wchar_t* program, std::vector<std::string> args,
                             const std::filesystem::path& err, std::uint16_t port) {
  platform::SpawnOptions options;
  options.program = beside_test(program);
  options.args = std::move(args);
  auto file = platform::create_truncated(err);
  if (!file) return std::nullopt;
  options.err = platform::ToFile{std::move(*file)};
  options.in = platform::Input::empty;
  auto child = platform::spawn(std::move(options));
  if (!child) return std::nullopt;
  Running running(std::move(*child));
  if (!eventually([&] { return port_open(port) || !running.running(); }) || !running.running())
    return std::nullopt;
  return running;
}

class CompanionInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ss_port_ = static_cast<std::uint16_t>(std::atoi(environment("TENVAR_SS_PORT").c_str()));
    password_ = environment("TENVAR_SS_PASSWORD");
    ASSERT_NE(ss_port_, 0) << "run through tests/win32/with-ss-server, which starts ss-server";
    ASSERT_FALSE(password_.empty());
    ASSERT_TRUE(port_open(ss_port_)) << "ss-server is not listening on " << ss_port_;
  }

  // proxy_config.ini in the proxy mode, as the application writes it.
  std::filesystem::path write_config(std::uint16_t front, const std::string& password,
                                     const std::string& vpn_extra = "") {
    auto ini = folder_.path() / "proxy_config.ini";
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

  std::optional<Running> proxy_client(const std::string& password) {
    std::uint16_t front = free_port();
    front_ = front;
    auto ini = write_config(front, password);
    return start(L"proxy-client.exe", {"-config", ini.string()}, folder_.path() / "stderr.log",
                 front);
  }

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
    EXPECT_TRUE(got.echoed == first(c.size)) << "the echo differs from what was sent";
  }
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
    seen = nlohmann::json::parse(read_file(folder_.path() / "zrk_traffic.json"), nullptr, false);
    return seen.is_object() && seen.value("bytes_down", 0ull) >= k_mib;
  })) << seen.dump();
  EXPECT_EQ(seen.value("bytes_up", 0ull), k_mib);
  EXPECT_EQ(seen.value("bytes_down", 0ull), k_mib);
}

TEST_F(CompanionInterop, WrongPasswordFailsThatConnectionAndKeepsServing) {
  auto client = proxy_client("not-the-password");
  ASSERT_TRUE(client);
  auto refused = through_socks(front_, "127.0.0.1", origin_.port(), first(1000));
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
  platform::SpawnOptions options;
  options.program = beside_test(L"proxy-client.exe");
  options.args = {"-config", ini.string()};
  options.out = platform::ToPipe{};
  options.err = platform::ToPipe{};
  options.in = platform::Input::empty;
  auto child = platform::spawn(std::move(options));
  ASSERT_TRUE(child);
  auto ended = child->wait_with_output();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 9);
  EXPECT_NE(ended->err.find("[vpn] mode = vpn needs a TUN driver (Wintun)"), std::string::npos)
      << ended->err;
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
    std::uint16_t port = free_port();
    auto kx =
        start(L"Kx.exe", {"-sub", c.sub, "-listen", "127.0.0.1", "-port", std::to_string(port)},
              folder_.path() / "kx_stderr.log", port);
    ASSERT_TRUE(kx) << read_file(folder_.path() / "kx_stderr.log");
    const std::size_t size = c.carries ? 2 * k_mib : 1000;
    auto got = through_socks(port, "127.0.0.1", origin_.port(), first(size));
    if (c.carries)
      EXPECT_TRUE(got.echoed == first(size));
    else
      EXPECT_TRUE(got.echoed.empty());
    EXPECT_TRUE(kx->running());
  }
}

TEST_F(CompanionInterop, KxRefusesASubscriptionWithoutUsableServers) {
  platform::SpawnOptions options;
  options.program = beside_test(L"Kx.exe");
  options.args = {"-sub", "ss://aes-256-gcm:p@127.0.0.1:1", "-port", std::to_string(free_port())};
  options.out = platform::ToPipe{};
  options.err = platform::ToPipe{};
  options.in = platform::Input::empty;
  auto child = platform::spawn(std::move(options));
  ASSERT_TRUE(child);
  auto ended = child->wait_with_output();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 7) << ended->err;
}

}  // namespace
}  // namespace tenvar::win32_testing
