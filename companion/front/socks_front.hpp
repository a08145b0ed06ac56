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

#include "platform/result.hpp"
#include "socks_session.hpp"
#include "traffic_file.hpp"

namespace tenvar::companion {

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

 private:
  explicit SocksFront(std::shared_ptr<FrontState> state) : state_(std::move(state)) {}
  std::shared_ptr<FrontState> state_;
};

}  // namespace tenvar::companion
