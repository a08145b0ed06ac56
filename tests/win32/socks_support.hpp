#pragma once

// Loopback pieces of the tunnel tests under Wine: an echo origin, a SOCKS5
// client of the test's own, and the fixed test payload.

#include <winsock2.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../native/support/loopback_listener.hpp"

namespace tenvar::win32_testing {

using asio::ip::tcp;
inline constexpr std::size_t k_mib = 1024 * 1024;

inline std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

inline std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

inline bool port_open(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  std::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

inline const std::vector<std::uint8_t>& blob() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(8 * k_mib);
    std::mt19937 gen(42);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
  }();
  return bytes;
}

using testing::LoopbackListener;

// Sends back whatever each connection sends, until that connection closes its side.
class EchoOrigin {
 public:
  EchoOrigin()
      : listener_([this](tcp::socket peer) {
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
        }) {}
  ~EchoOrigin() {
    listener_.stop();
    for (auto& worker : workers_) worker.join();
  }
  [[nodiscard]] std::uint16_t port() const { return listener_.port(); }

 private:
  std::vector<std::thread> workers_;
  LoopbackListener listener_;
};

struct Exchange {
  bool connected = false;  // the SOCKS5 reply said success
  std::vector<std::uint8_t> echoed;
};

// A SOCKS5 CONNECT to `host`:`port` through the front, then `payload` out and
// what comes back, until as much came back, the far side closed, or 30 s of
// silence passed.
inline Exchange through_socks(std::uint16_t front, const std::string& host, std::uint16_t port,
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

inline std::vector<std::uint8_t> first(std::size_t n) {
  return {blob().begin(), blob().begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace tenvar::win32_testing
