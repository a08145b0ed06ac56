#pragma once

// The local SOCKS5 front: accepts connections and relays each one either
// directly (bypass rules) or through the first tunnel server that accepts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "aead_cipher.hpp"
#include "bypass_rules.hpp"
#include "platform/result.hpp"
#include "traffic_file.hpp"

namespace tenvar::companion {

struct TunnelServer {
  std::string host;
  std::uint16_t port = 0;
  Key master{};
};

struct FrontOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 0;  // 0: any free port
  std::vector<TunnelServer> servers;
  BypassRules bypass;
  std::chrono::milliseconds connect_timeout{60'000};
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds retry_interval{200};
};

class SocksFront {
 public:
  // Binds and listens; the error names the address and the system's reason.
  [[nodiscard]] static Result<std::unique_ptr<SocksFront>> listen(asio::io_context& io,
                                                                  FrontOptions options);
  ~SocksFront();
  SocksFront(const SocksFront&) = delete;
  SocksFront& operator=(const SocksFront&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const TrafficTotals& totals() const;
  // Relayed payload so far, for a limit check.
  [[nodiscard]] std::uint64_t relayed() const;

  void start();  // accepts until stop()
  void stop();   // closes the listening socket; running connections go on

  struct State;

 private:
  explicit SocksFront(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tenvar::companion
