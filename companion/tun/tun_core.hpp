#pragma once

// What the tunnel device's stack and its TCP and UDP halves share.

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "bypass_rules.hpp"
#include "dns_answer.hpp"
#include "ip4_reassembly.hpp"
#include "socks_session.hpp"
#include "traffic_file.hpp"
#include "tun_lwip_port.hpp"
#include "tun_packet.hpp"

struct netif;
struct tcp_pcb;

namespace tenvar::companion {

using Clock = std::chrono::steady_clock;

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

// The state of the one running stack: the device, lwIP's interface on it,
// the connections and flows, and the loop's turn over them (tun_stack.cpp).
struct TunCore : std::enable_shared_from_this<TunCore> {
  TunCore(asio::io_context& io, int fd, TunStackOptions options);
  ~TunCore();

  // How a connection to `ip` leaves: through the tunnel, or directly, bound
  // to the egress device when the capture routes would bring it back here.
  enum class Way { tunnel, direct, direct_bound };
  [[nodiscard]] Way way_to(const asio::ip::address& ip) const;
  [[nodiscard]] Way way_for_name(const std::string& name) const;

  void write_packet(std::span<const std::uint8_t> packet);
  // A TCP segment of the stack: joined with those that follow it until the
  // next flush when the device takes virtio headers.
  void write_segment(std::span<const std::uint8_t> packet);
  void flush_segments();
  void post_flush();
  // Takes the answer now, with one read; outside the stack's callbacks only.
  void take_answer();
  // Binds `socket` to the egress device; false when that fails.
  bool bind_egress(int socket_fd);

  // The loop's turn on the device (see tun_stack.cpp).
  void wait_for_packets();
  void take_burst();
  void take_packet(std::size_t size);

  asio::io_context& io;
  asio::posix::stream_descriptor tun;
  std::size_t vnet_header = 0;       // bytes in front of every packet on the device
  std::unique_ptr<netif> nif;        // lwIP's interface on the device
  StackSums sums;                    // lent to the stack's checksum functions
  bool vouching = false;             // segments the kernel checked are not summed again
  std::vector<std::uint8_t> packet;  // the one read last
  std::vector<std::uint8_t> chain;   // a segment of several pbufs, made one
  SegmentBatch batch;
  bool flush_posted = false;
  bool in_burst = false;         // segments written now leave when the burst ends
  bool flush_by_caller = false;  // segments written now are flushed by whoever set it
  // A frame went to the device from outside the stack: the kernel's answer
  // to it (its acknowledgement) is most likely queued on the device already.
  bool answer_due = false;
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
void tcp_attach(TunCore& core, netif* nif);
void tcp_input_packet(TunCore& core, const Ip4Packet& ip);
void tcp_tick(TunCore& core);
void tcp_shutdown_all(TunCore& core);

// The UDP half.
class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
 public:
  explicit UdpRelay(TunCore& core);
  void on_datagram(const Ip4Packet& ip, const UdpDatagram& udp);
  // An IPv4 packet read from the device that parse_ip4 did not take: a
  // fragment of a UDP datagram is held until the datagram is whole.
  void on_fragment(std::span<const std::uint8_t> packet);
  void expire_idle();
  void stop();

  struct Flow;

 private:
  void receive(std::shared_ptr<Flow> flow);
  void take_answer(const std::shared_ptr<Flow>& flow);
  void deliver(Flow& flow, std::span<const std::uint8_t> payload, std::size_t n);
  TunCore& core_;
  std::map<std::array<std::uint8_t, 12>, std::shared_ptr<Flow>> flows_;
  std::optional<asio::ip::udp::endpoint> server_;
  bool resolved_ = false;
  Ip4Reassembly reassembly_;
  std::vector<std::uint8_t> answer_;  // every flow's answers land here, one at a time
  std::uint16_t next_ip_id_ = 1;      // of the answers written as fragments
};

}  // namespace tenvar::companion
