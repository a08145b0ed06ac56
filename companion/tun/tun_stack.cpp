#include "tun_stack.hpp"

#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <asio/post.hpp>

extern "C" {
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/timeouts.h>
}

#include "diag.hpp"
#include "tun_core.hpp"

// The device's turn in the client's loop, which it shares with the front's
// sockets and the relays' upstream connections:
//  - read: a wait for the device to become readable (the reactor itself
//    reads nothing from it), then reads until it is empty, k_burst packets
//    at most; a burst cut short goes on in a handler posted behind the
//    loop's others, so that neither side starves the other;
//  - take: each packet goes to lwIP (TCP) or the UDP relay as it is read;
//    the segments lwIP sends in answer wait in the batch;
//  - flush: the batch leaves as one frame when the burst ends; segments
//    written elsewhere (lwIP's timers, a relay opening its window) are
//    flushed by one handler posted behind the others;
//  - answer: a relay's download written to the device is acknowledged by the
//    kernel while the write runs, so the relay takes that answer with one
//    read right after (take_answer), rather than through another pass of
//    the loop (were it not there yet, that read would only come back empty).
//    Only this code reads the device, so every read, wherever it is made,
//    takes the oldest packet: the order holds.
// Relied on from asio: a wait on the device ends when a packet arrives after
// an empty read. Its reactor waits edge-triggered, so a burst waits only
// after an empty read, never with packets left (the load test of the device
// beside a busy front counts stalls).

namespace tenvar::companion {
namespace {

constexpr auto k_lwip_tick = std::chrono::milliseconds(100);
// Packets per burst: a wake-up of the device takes what the kernel queued
// since the last, as a front pump drains its socket; the bound keeps the
// loop's other handlers from waiting behind a flood.
constexpr std::size_t k_burst = 64;
constexpr std::uint32_t k_min_learned_ttl = 30;
constexpr std::uint32_t k_max_learned_ttl = 3600;

// lwIP's output callback for the device's interface: its segments to the
// device.
err_t netif_output(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
  auto& core = *static_cast<TunCore*>(nif->state);
  if (core.stopped) return ERR_OK;
  if (p->next == nullptr) {
    core.write_segment({static_cast<const std::uint8_t*>(p->payload), p->len});
    return ERR_OK;
  }
  u16_t n = pbuf_copy_partial(
      p, core.chain.data(),
      static_cast<u16_t>(std::min<std::size_t>(p->tot_len, core.chain.size())), 0);
  core.write_segment({core.chain.data(), n});
  return ERR_OK;
}

err_t netif_setup(struct netif* nif) {
  nif->name[0] = 't';
  nif->name[1] = 'v';
  nif->output = netif_output;
  nif->mtu = static_cast<u16_t>(static_cast<TunCore*>(nif->state)->options.mtu);
  return ERR_OK;
}

void tick(std::shared_ptr<TunCore> core) {
  core->lwip_timer.expires_after(k_lwip_tick);
  core->lwip_timer.async_wait([core](std::error_code ec) {
    if (ec || core->stopped) return;
    sys_check_timeouts();
    tcp_tick(*core);
    core->udp->expire_idle();
    tick(core);
  });
}

}  // namespace

void LearnedAddresses::learn(const BypassRules& rules, const DnsResponse& response) {
  auto bypassed = [&](const std::string& name) {
    return !name.empty() && rules.matches(TargetAddress{name, 0});
  };
  bool all = bypassed(response.question) ||
             std::any_of(response.aliases.begin(), response.aliases.end(), bypassed);
  for (const DnsRecord& record : response.addresses)
    if (all || bypassed(record.name)) add(record.address, record.ttl);
}

void LearnedAddresses::add(const asio::ip::address& ip, std::uint32_t ttl) {
  auto now = Clock::now();
  auto until = now + std::chrono::seconds(std::clamp(ttl, k_min_learned_ttl, k_max_learned_ttl));
  if (until_.size() >= k_max_learned_addresses && !until_.contains(ip)) {
    std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
    if (until_.size() >= k_max_learned_addresses)
      until_.erase(std::min_element(until_.begin(), until_.end(),
                                    [](auto& a, auto& b) { return a.second < b.second; }));
  }
  auto& slot = until_[ip];
  slot = std::max(slot, until);
  diag().debug("{} learned as bypassed", ip.to_string());
}

bool LearnedAddresses::contains(const asio::ip::address& ip) const {
  auto it = until_.find(ip);
  return it != until_.end() && it->second > Clock::now();
}

TunCore::TunCore(asio::io_context& io_, int fd, TunStackOptions options_)
    : io(io_), tun(io_, fd), options(std::move(options_)), lwip_timer(io_) {}

TunCore::Way TunCore::way_to(const asio::ip::address& ip) const {
  // Ranges of `bypass` have routes of their own and never reach the device.
  if (options.bypass.matches(TargetAddress{ip, 0})) return Way::direct;
  if (options.dns_snoop && learned.contains(ip)) return Way::direct_bound;
  return Way::tunnel;
}

TunCore::Way TunCore::way_for_name(const std::string& name) const {
  return options.bypass.matches(TargetAddress{name, 0}) ? Way::direct_bound : Way::tunnel;
}

TunCore::~TunCore() = default;

void TunCore::wait_for_packets() {
  tun.async_wait(asio::posix::descriptor_base::wait_read,
                 [self = shared_from_this()](std::error_code ec) {
                   if (self->stopped) return;
                   if (ec) {
                     if (ec != asio::error::operation_aborted)
                       diag().error("waiting for the TUN device failed: {}", ec.message());
                     return;
                   }
                   self->take_burst();
                 });
}

void TunCore::take_burst() {
  in_burst = true;
  bool empty = false, failed = false;
  for (std::size_t taken = 0; taken < k_burst && !stopped;) {
    ssize_t n = ::read(tun.native_handle(), packet.data(), packet.size());
    if (n > 0) {
      take_packet(static_cast<std::size_t>(n));
      ++taken;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      empty = n == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
      failed = !empty;
      if (failed) diag().error("reading the TUN device failed: {}", std::strerror(errno));
      break;
    }
  }
  in_burst = false;
  flush_segments();
  if (stopped || failed) return;
  if (empty)
    wait_for_packets();
  else
    asio::post(io, [self = shared_from_this()] {
      if (!self->stopped) self->take_burst();
    });
}

void TunCore::take_packet(std::size_t size) {
  if (size < vnet_header) return;
  std::span<std::uint8_t> bytes(packet.data() + vnet_header, size - vnet_header);
  bool vouched = false;
  if (vnet_header != 0) {
    VnetHeader header;
    std::memcpy(&header, packet.data(), sizeof header);
    // A checksum left to the device need not be filled in when nothing
    // will check it: the stack's check is answered (StackSums).
    vouched = vouching && kernel_vouches_tcp(bytes, header);
    if (vouched) header.flags &= static_cast<std::uint8_t>(~k_vnet_needs_csum);
    if (!finish_offloaded(bytes, header)) return;
  }
  auto ip = parse_ip4(bytes);
  if (!ip) return udp->on_fragment(bytes);
  if (ip->protocol == 6) {
    if (vouched)
      sums = {true, static_cast<int>(ip->bytes.size() - ip->header_size), tcp_sum_when_valid(*ip),
              sums.left_to_device};
    tcp_input_packet(*this, *ip);
    sums.armed = false;
  } else if (ip->protocol == 17) {
    if (auto datagram = parse_udp(*ip)) udp->on_datagram(*ip, *datagram);
  }
}

void TunCore::write_packet(std::span<const std::uint8_t> packet_out) {
  // A full device queue drops the packet; TCP sends it again.
  if (vnet_header == 0) {
    ssize_t n = ::write(tun.native_handle(), packet_out.data(), packet_out.size());
    (void)n;
    return;
  }
  flush_segments();
  static const std::array<std::uint8_t, k_vnet_header_size> none{};
  iovec parts[2] = {{const_cast<std::uint8_t*>(none.data()), none.size()},
                    {const_cast<std::uint8_t*>(packet_out.data()), packet_out.size()}};
  ssize_t n = ::writev(tun.native_handle(), parts, 2);
  (void)n;
}

void TunCore::write_segment(std::span<const std::uint8_t> segment) {
  if (vnet_header == 0) return write_packet(segment);
  if (!batch.add(segment)) {
    flush_segments();
    batch.add(segment);
  }
  if (!in_burst && !flush_by_caller) post_flush();
}

// A burst of one: the kernel's acknowledgement of a frame just written (see
// the top of this file), with what the stack sends in answer to it.
void TunCore::take_answer() {
  if (!answer_due) return;
  answer_due = false;
  if (stopped) return;
  ssize_t n = ::read(tun.native_handle(), packet.data(), packet.size());
  if (n <= 0) return;
  in_burst = true;
  take_packet(static_cast<std::size_t>(n));
  in_burst = false;
  flush_segments();
}

void TunCore::post_flush() {
  if (flush_posted) return;
  flush_posted = true;
  // After the handlers queued now: what they write goes out with it.
  asio::post(io, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush_segments();
  });
}

void TunCore::flush_segments() {
  if (batch.empty()) return;
  auto frame = batch.take();
  if (stopped) return;
  ssize_t n = ::write(tun.native_handle(), frame.data(), frame.size());
  (void)n;
}

bool TunCore::bind_egress(int socket_fd) {
  if (options.egress_device.empty()) {
    if (!warned_no_egress)
      diag().warn("no default route outside the device: bypassed names go through the tunnel");
    warned_no_egress = true;
    return false;
  }
  return ::setsockopt(socket_fd, SOL_SOCKET, SO_BINDTODEVICE, options.egress_device.data(),
                      static_cast<socklen_t>(options.egress_device.size())) == 0;
}

Result<std::unique_ptr<TunStack>> TunStack::start(asio::io_context& io, int tun_fd,
                                                  TunStackOptions options) {
  if (options.servers.empty()) return fail("no tunnel server");
  const LwipPort& port = start_lwip();
  auto core = std::make_shared<TunCore>(io, tun_fd, std::move(options));
  ifreq request{};
  int header_size = 0;
  if (::ioctl(tun_fd, TUNGETIFF, &request) == 0 && (request.ifr_flags & IFF_VNET_HDR) != 0) {
    int want = static_cast<int>(k_vnet_header_size);
    if (::ioctl(tun_fd, TUNGETVNETHDRSZ, &header_size) != 0 ||
        (header_size != want && ::ioctl(tun_fd, TUNSETVNETHDRSZ, &want) != 0)) {
      (void)core->tun.release();
      return fail("the TUN device's virtio header is not of the usual size");
    }
    core->vnet_header = k_vnet_header_size;
  }
  if (!lend_sums(&core->sums)) {
    (void)core->tun.release();  // still the caller's
    return fail("the tunnel device runs already");
  }
  core->sums.left_to_device = core->vnet_header != 0;
  core->vouching = port.replaced;
  core->packet.resize(k_vnet_header_size + 65536);
  core->chain.resize(65536);
  core->nif = std::make_unique<netif>();
  // lwIP's own address is of no account: it answers for every destination.
  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, 172, 19, 0, 2);
  IP4_ADDR(&mask, 255, 255, 255, 252);
  ip4_addr_set_zero(&gw);
  if (netif_add(core->nif.get(), &addr, &mask, &gw, core.get(), netif_setup, netif_input) ==
      nullptr) {
    lend_sums(nullptr);
    (void)core->tun.release();
    return fail("the TCP/IP stack did not take the device");
  }
  netif_set_default(core->nif.get());
  netif_set_up(core->nif.get());
  netif_set_link_up(core->nif.get());
  core->udp = std::make_shared<UdpRelay>(*core);
  tcp_attach(*core, core->nif.get());
  core->wait_for_packets();
  tick(core);
  return std::unique_ptr<TunStack>(new TunStack(std::move(core)));
}

TunStack::~TunStack() { stop(); }

const TrafficTotals& TunStack::totals() const { return core_->totals; }

void TunStack::stop() {
  if (core_->stopped) return;
  tcp_shutdown_all(*core_);
  core_->udp->stop();
  core_->flush_segments();
  core_->stopped = true;
  std::error_code ignored;
  core_->lwip_timer.cancel();
  core_->tun.close(ignored);
  netif_remove(core_->nif.get());
  lend_sums(nullptr);
}

}  // namespace tenvar::companion
