#pragma once

// The packets of the TUN device turned into connections: lwIP terminates TCP,
// UDP datagrams are handled here; both are relayed through the tunnel server
// or, for bypassed destinations, directly. ICMP and IPv6 are dropped.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "platform/result.hpp"
#include "traffic_file.hpp"
#include "tun_core.hpp"

namespace tenvar::companion {

class TunStack {
 public:
  // Takes `tun_fd` over. One stack per process: lwIP has global state.
  [[nodiscard]] static Result<std::unique_ptr<TunStack>> start(asio::io_context& io, int tun_fd,
                                                               TunStackOptions options);
  ~TunStack();
  TunStack(const TunStack&) = delete;
  TunStack& operator=(const TunStack&) = delete;

  [[nodiscard]] const TrafficTotals& totals() const;
  void stop();  // resets every connection and stops reading the device

 private:
  explicit TunStack(std::shared_ptr<TunCore> core) : core_(std::move(core)) {}
  std::shared_ptr<TunCore> core_;
};

}  // namespace tenvar::companion
