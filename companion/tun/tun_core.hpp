#pragma once

// What the TCP and UDP halves of the tunnel device share.

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "dns_answer.hpp"
#include "tun_packet.hpp"
#include "tun_stack.hpp"

struct netif;
struct tcp_pcb;

namespace tenvar::companion {

using Clock = std::chrono::steady_clock;

// Addresses that answers to bypassed names resolved to, until their TTL ends.
class LearnedAddresses {
 public:
  void learn(const BypassRules& rules, const DnsResponse& response);
  [[nodiscard]] bool contains(const asio::ip::address& ip) const;

 private:
  void add(const asio::ip::address& ip, std::uint32_t ttl);
  std::map<asio::ip::address, Clock::time_point> until_;
};

class TcpConn;
class UdpRelay;

struct TunStack::Core : std::enable_shared_from_this<TunStack::Core> {
  Core(asio::io_context& io, int fd, TunStackOptions options);

  // How a connection to `ip` leaves: through the tunnel, or directly, bound
  // to the egress device when the capture routes would bring it back here.
  enum class Way { tunnel, direct, direct_bound };
  [[nodiscard]] Way way_to(const asio::ip::address& ip) const;
  [[nodiscard]] Way way_for_name(const std::string& name) const;

  void write_packet(std::span<const std::uint8_t> packet);
  // A TCP segment of the stack: joined with those that follow it in this
  // turn of the loop when the device takes virtio headers.
  void write_segment(std::span<const std::uint8_t> packet);
  void flush_segments();
  // Binds `socket` to the egress device; false when that fails.
  bool bind_egress(int socket_fd);

  asio::io_context& io;
  asio::posix::stream_descriptor tun;
  std::size_t vnet_header = 0;  // bytes in front of every packet on the device
  SegmentBatch batch;
  bool flush_posted = false;
  TunStackOptions options;
  TrafficTotals totals;
  LearnedAddresses learned;
  std::unordered_map<TcpConn*, std::shared_ptr<TcpConn>> connections;
  std::unordered_map<std::uint16_t, tcp_pcb*> listeners;  // one per destination port
  std::shared_ptr<UdpRelay> udp;
  asio::steady_timer lwip_timer;
  std::size_t pcb_estimate = 0;  // pcbs at the last timer tick plus SYNs let in since
  bool stopped = false;
  bool warned_no_egress = false;
};

// The TCP half (lwIP).
void tcp_attach(TunStack::Core& core, netif* nif);
void tcp_input_packet(TunStack::Core& core, const Ip4Packet& ip);
void tcp_tick(TunStack::Core& core);
void tcp_shutdown_all(TunStack::Core& core);

// The UDP half.
class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
 public:
  explicit UdpRelay(TunStack::Core& core);
  void on_datagram(const Ip4Packet& ip, const UdpDatagram& udp);
  void expire_idle();
  void stop();

  struct Flow;

 private:
  void receive(std::shared_ptr<Flow> flow);
  void deliver(Flow& flow, std::span<const std::uint8_t> payload, std::size_t n);
  TunStack::Core& core_;
  std::map<std::array<std::uint8_t, 12>, std::shared_ptr<Flow>> flows_;
  std::optional<asio::ip::udp::endpoint> server_;
  bool resolved_ = false;
};

}  // namespace tenvar::companion
