// The UDP half of the tunnel device: each (source, destination) pair becomes
// a flow with a socket of its own, either to the tunnel server's UDP relay
// (every datagram sealed on its own under a fresh salt) or to the destination.

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>

#include "aead_cipher.hpp"
#include "diag.hpp"
#include "target_address.hpp"
#include "tun_core.hpp"

namespace tenvar::companion {
namespace {

using asio::ip::udp;
constexpr auto k_idle = std::chrono::seconds(60);
constexpr auto k_dns_idle = std::chrono::seconds(10);
// Answers are read into a buffer of the largest datagram's size; an IPv4
// packet carries at most k_max_ip4_data of it (an IPv6 relay's answer may
// hold more, and is dropped).
constexpr std::size_t k_max_datagram = 65535;
constexpr std::size_t k_max_ip4_data = k_max_datagram - 20 - 8;
// A datagram sealed for the relay: salt, its address header, data, tag.
constexpr std::size_t k_sealed_room = k_salt_size + 7 + k_tag_size;

std::array<std::uint8_t, 12> key_of(const Ip4Packet& ip, const UdpDatagram& d) {
  std::array<std::uint8_t, 12> key{};
  auto s = ip.src.to_bytes(), t = ip.dst.to_bytes();
  std::copy(s.begin(), s.end(), key.begin());
  std::copy(t.begin(), t.end(), key.begin() + 4);
  key[8] = static_cast<std::uint8_t>(d.src_port >> 8);
  key[9] = static_cast<std::uint8_t>(d.src_port);
  key[10] = static_cast<std::uint8_t>(d.dst_port >> 8);
  key[11] = static_cast<std::uint8_t>(d.dst_port);
  return key;
}

// The address header in front of a relayed datagram's payload; only IPv4
// sources can be written back to the device.
std::optional<std::size_t> parse_source(std::span<const std::uint8_t> plain,
                                        asio::ip::address_v4& ip, std::uint16_t& port) {
  if (plain.size() < 7 || plain[0] != 1) return std::nullopt;
  ip = asio::ip::address_v4({plain[1], plain[2], plain[3], plain[4]});
  port = static_cast<std::uint16_t>((plain[5] << 8) | plain[6]);
  return 7;
}

}  // namespace

struct UdpRelay::Flow {
  explicit Flow(asio::io_context& io) : socket(io) {}
  std::array<std::uint8_t, 12> key{};
  asio::ip::address_v4 app;  // the application's side
  std::uint16_t app_port = 0;
  asio::ip::address_v4 peer;
  std::uint16_t peer_port = 0;
  bool tunnel = true;
  udp::socket socket;
  Clock::time_point last = Clock::now();
  bool closed = false;
};

UdpRelay::UdpRelay(TunCore& core) : core_(core), answer_(k_max_datagram) {}

void UdpRelay::on_datagram(const Ip4Packet& ip, const UdpDatagram& d) {
  auto key = key_of(ip, d);
  auto it = flows_.find(key);
  if (it == flows_.end()) {
    if (flows_.size() >= k_max_udp_flows) {
      auto oldest = std::min_element(flows_.begin(), flows_.end(), [](auto& a, auto& b) {
        return a.second->last < b.second->last;
      });
      std::error_code ignored;
      oldest->second->closed = true;
      oldest->second->socket.close(ignored);
      flows_.erase(oldest);
    }
    auto flow = std::make_shared<Flow>(core_.io);
    flow->key = key;
    flow->app = ip.src;
    flow->app_port = d.src_port;
    flow->peer = ip.dst;
    flow->peer_port = d.dst_port;
    auto way = core_.way_to(ip.dst);
    flow->tunnel = way == TunCore::Way::tunnel;
    std::error_code ec;
    udp::endpoint remote(ip.dst, d.dst_port);
    if (flow->tunnel) {
      if (!resolved_) {
        resolved_ = true;
        const TunnelServer& server = core_.options.servers.front();
        udp::resolver resolver(core_.io);
        auto found = resolver.resolve(server.host, std::to_string(server.port), ec);
        if (!ec && !found.empty()) server_ = *found.begin();
        if (!server_) diag().warn("UDP relay {}:{} not resolved", server.host, server.port);
      }
      if (!server_) return;
      remote = *server_;
    }
    flow->socket.open(remote.protocol(), ec);
    if (!ec && way == TunCore::Way::direct_bound &&
        !core_.bind_egress(flow->socket.native_handle()))
      ec = asio::error::network_unreachable;
    // A full send buffer drops the datagram rather than stall the device.
    if (!ec) flow->socket.non_blocking(true, ec);
    if (!ec) flow->socket.connect(remote, ec);
    if (ec) {
      diag().debug("UDP to {}:{}: {}", ip.dst.to_string(), d.dst_port, ec.message());
      return;
    }
    it = flows_.emplace(key, flow).first;
    receive(flow);
  }
  Flow& flow = *it->second;
  flow.last = Clock::now();
  std::vector<std::uint8_t> out;
  if (flow.tunnel) {
    // Over IPv4 the relay's envelope takes 55 of a datagram's 65,507 bytes.
    if (server_->address().is_v4() && d.data.size() + k_sealed_room > k_max_ip4_data) {
      diag().debug("UDP datagram of {} bytes does not fit the relay's envelope: dropped",
                   d.data.size());
      return;
    }
    TargetAddress target{asio::ip::address(flow.peer), flow.peer_port};
    std::vector<std::uint8_t> plain;
    target.append_to(plain);
    plain.insert(plain.end(), d.data.begin(), d.data.end());
    Salt salt = random_salt();
    out.assign(salt.begin(), salt.end());
    AeadCipher(derive_subkey(core_.options.servers.front().master, salt)).seal(plain, out);
  } else {
    out.assign(d.data.begin(), d.data.end());
  }
  std::error_code ec;
  flow.socket.send(asio::buffer(out), 0, ec);
  if (!ec) core_.totals.up += d.data.size();
}

void UdpRelay::on_fragment(std::span<const std::uint8_t> packet) {
  auto fragment = parse_ip4_fragment(packet);
  if (!fragment || fragment->ip.protocol != 17) return;
  auto whole = reassembly_.add(*fragment, Clock::now());
  if (whole.empty()) return;
  auto ip = parse_ip4(whole);
  if (!ip) return;
  if (auto d = parse_udp(*ip)) on_datagram(*ip, *d);
}

// A buffer as large as any datagram for each flow would cost 64 KiB a flow:
// a flow waits until its socket is readable, and its answer is read into
// the one buffer and delivered at once. One answer a handler, as a receive
// of its own took; the next is read in a handler posted behind the others.
void UdpRelay::receive(std::shared_ptr<Flow> flow) {
  flow->socket.async_wait(udp::socket::wait_read, [this, flow](std::error_code ec) {
    if (flow->closed || core_.stopped || ec == asio::error::operation_aborted) return;
    take_answer(flow);
  });
}

void UdpRelay::take_answer(const std::shared_ptr<Flow>& flow) {
  std::error_code ec;
  std::size_t n = flow->socket.receive(asio::buffer(answer_), 0, ec);
  // The wait ends once each time the socket becomes readable: it is read
  // until it would block before the next wait.
  if (ec == asio::error::would_block || ec == asio::error::try_again) return receive(flow);
  if (!ec) {
    flow->last = Clock::now();
    deliver(*flow, answer_, n);
  }
  // Refusals (ICMP port unreachable) end nothing: the flow idles out.
  asio::post(core_.io, [this, flow] {
    if (!flow->closed && !core_.stopped) take_answer(flow);
  });
}

void UdpRelay::deliver(Flow& flow, std::span<const std::uint8_t> payload, std::size_t n) {
  auto bytes = payload.first(n);
  asio::ip::address_v4 from = flow.peer;
  std::uint16_t from_port = flow.peer_port;
  std::vector<std::uint8_t> plain;
  std::span<const std::uint8_t> data = bytes;
  if (flow.tunnel) {
    if (bytes.size() < k_salt_size + k_tag_size) return;
    Salt salt{};
    std::copy(bytes.begin(), bytes.begin() + k_salt_size, salt.begin());
    auto sealed = bytes.subspan(k_salt_size);
    plain.resize(sealed.size() - k_tag_size);
    AeadCipher cipher(derive_subkey(core_.options.servers.front().master, salt));
    if (!cipher.open(sealed, plain.data())) {
      diag().debug("UDP reply failed authentication: dropped");
      return;
    }
    auto header = parse_source(plain, from, from_port);
    if (!header) return;
    data = std::span<const std::uint8_t>(plain).subspan(*header);
  }
  // An IPv6 relay's datagram may hold more than an IPv4 packet can.
  if (data.size() > k_max_ip4_data) {
    diag().debug("UDP reply of {} bytes does not fit an IPv4 packet: dropped", data.size());
    return;
  }
  if (core_.options.dns_snoop && flow.peer_port == 53)
    if (auto response = parse_dns_response(data))
      core_.learned.learn(core_.options.bypass, *response);
  std::vector<std::uint8_t> packet;
  build_udp4(from, from_port, flow.app, flow.app_port, data, packet);
  // Larger than the device takes: in fragments, which the kernel puts
  // together again as it does those of any other link.
  if (packet.size() <= core_.options.mtu)
    core_.write_packet(packet);
  else if (!fragment_ip4(packet, core_.options.mtu, next_ip_id_++,
                         [this](std::span<const std::uint8_t> part) { core_.write_packet(part); }))
    return;
  core_.totals.down += data.size();
}

void UdpRelay::expire_idle() {
  auto now = Clock::now();
  reassembly_.expire(now);
  std::erase_if(flows_, [now](auto& entry) {
    Flow& flow = *entry.second;
    auto idle = flow.peer_port == 53 ? k_dns_idle : k_idle;
    if (now - flow.last < idle) return false;
    std::error_code ignored;
    flow.closed = true;
    flow.socket.close(ignored);
    return true;
  });
}

void UdpRelay::stop() {
  for (auto& [key, flow] : flows_) {
    std::error_code ignored;
    flow->closed = true;
    flow->socket.close(ignored);
  }
  flows_.clear();
}

}  // namespace tenvar::companion
