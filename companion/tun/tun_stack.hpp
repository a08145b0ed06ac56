#pragma once

// The packets of the TUN device turned into connections: lwIP terminates TCP,
// UDP datagrams are handled here; both are relayed through the tunnel server
// or, for bypassed destinations, directly. ICMP and IPv6 are dropped.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "bypass_rules.hpp"
#include "platform/result.hpp"
#include "socks_front.hpp"
#include "traffic_file.hpp"

namespace tenvar::companion {

struct TunStackOptions {
  std::vector<TunnelServer> servers;
  BypassRules bypass;
  bool dns_snoop = false;
  bool sni_bypass = false;
  std::string egress_device;  // where direct connections go when the routes send them to us
  unsigned mtu = 1400;
  std::chrono::milliseconds connect_timeout{60'000};
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds retry_interval{200};
};

// Limits that keep memory bounded whatever arrives on the device.
inline constexpr std::size_t k_max_tcp_connections = 1024;  // relayed at once
inline constexpr std::size_t k_max_tcp_pcbs = 4096;  // in the stack, handshakes and TIME-WAIT too
inline constexpr std::size_t k_max_udp_flows = 256;
inline constexpr std::size_t k_max_learned_addresses = 4096;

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

  struct Core;

 private:
  explicit TunStack(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tenvar::companion
