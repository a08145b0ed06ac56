#include "tun_stack.hpp"

#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <asio/post.hpp>

extern "C" {
#include <lwip/init.h>
#include <lwip/mem.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/sys.h>
#include <lwip/timeouts.h>
}

#include "diag.hpp"
#include "tun_core.hpp"

namespace {

// A segment the kernel vouches for, about to enter the stack: the stack's
// check of its checksum (its first sum over a segment of this size) is
// answered without adding up the bytes again.
struct VouchedSegment {
  bool armed = false;
  int size = 0;
  std::uint16_t sum = 0;
};
VouchedSegment g_vouched;

// Set while the device takes virtio headers: every TCP segment is written
// with its checksum left to the kernel, so the stack's sum of the data it
// copies in would be thrown away.
bool g_sums_left_to_device = false;

}  // namespace

// The stack's checksum of every byte it sends and receives. Debian's
// library calls it through its procedure table, so this definition takes the
// place of its two-bytes-a-step loop; same result.
extern "C" u16_t lwip_standard_chksum(const void* data, int size) {
  if (g_vouched.armed && size == g_vouched.size) {
    g_vouched.armed = false;
    return g_vouched.sum;
  }
  return tenvar::companion::ones_complement_sum(data,
                                                size > 0 ? static_cast<std::size_t>(size) : 0);
}

// The stack runs on the loop's one thread only: its critical sections need
// no lock (Debian's library takes a mutex for each, e.g. every pbuf freed).
extern "C" sys_prot_t sys_arch_protect(void) { return 0; }
extern "C" void sys_arch_unprotect(sys_prot_t) {}

// The stack's heap (Debian's library takes it from malloc). Each segment
// sent costs two blocks, its buffer (a little over the MTU) and its record,
// and each packet taken from the device a small one; they come and go by
// the thousand per second, in runs longer than the C library's per-thread
// cache. Blocks of these two kinds are kept on lists of their own instead,
// up to a bound each. Every one of the four entry points is replaced, so
// each block comes back to the one that gave it out.
namespace {

constexpr std::size_t k_block_header = 16;  // keeps the stack's 8-byte alignment
constexpr std::uint32_t k_kinds = 2;
constexpr std::uint32_t k_from_malloc = k_kinds;  // a kind of its own, past the kept ones

struct FreeBlock {
  FreeBlock* next;
};

struct BlockKind {
  std::size_t size;  // the header included
  std::size_t kept_at_most;
  FreeBlock* free = nullptr;
  std::size_t kept = 0;
};
// Records and small packets; buffers of a segment (from half the size on,
// so that nothing much smaller takes one).
std::array<BlockKind, k_kinds> g_kinds{{{128, 1024}, {2048, 256}}};

std::uint32_t kind_of(std::size_t size) {
  if (size <= g_kinds[0].size - k_block_header) return 0;
  if (size > g_kinds[1].size / 2 - k_block_header && size <= g_kinds[1].size - k_block_header)
    return 1;
  return k_from_malloc;
}

}  // namespace

extern "C" void* mem_malloc(mem_size_t size) {
  const std::uint32_t kind = kind_of(size);
  void* raw = nullptr;
  if (kind == k_from_malloc) {
    raw = std::malloc(size + k_block_header);
  } else if (BlockKind& k = g_kinds[kind]; k.free != nullptr) {
    raw = k.free;
    k.free = k.free->next;
    --k.kept;
  } else {
    raw = std::malloc(k.size);
  }
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &kind, sizeof kind);
  return static_cast<std::uint8_t*>(raw) + k_block_header;
}

extern "C" void* mem_calloc(mem_size_t count, mem_size_t size) {
  if (size != 0 && count > SIZE_MAX / 2 / size) return nullptr;
  void* p = mem_malloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

extern "C" void mem_free(void* mem) {
  if (mem == nullptr) return;
  void* raw = static_cast<std::uint8_t*>(mem) - k_block_header;
  std::uint32_t kind;
  std::memcpy(&kind, raw, sizeof kind);
  if (kind != k_from_malloc) {
    if (BlockKind& k = g_kinds[kind]; k.kept < k.kept_at_most) {
      k.free = new (raw) FreeBlock{k.free};
      ++k.kept;
      return;
    }
  }
  std::free(raw);
}

// Shrinking in place is allowed to leave the size as it was.
extern "C" void* mem_trim(void* mem, mem_size_t) { return mem; }

// The stack copies data to be sent through this, summing it on the way.
extern "C" u16_t lwip_chksum_copy(void* dst, const void* src, u16_t len) {
  std::memcpy(dst, src, len);
  return g_sums_left_to_device ? 0 : lwip_standard_chksum(dst, len);
}

namespace tenvar::companion {
namespace {

constexpr auto k_lwip_tick = std::chrono::milliseconds(100);
// Device packets that may put off one flush of the frames sent back.
constexpr std::size_t k_packets_per_flush = 64;
constexpr std::uint32_t k_min_learned_ttl = 30;
constexpr std::uint32_t k_max_learned_ttl = 3600;

// lwIP keeps one interface; its output callback writes to the device.
netif g_netif;
TunCore* g_core = nullptr;
bool g_lwip_ready = false;

err_t netif_output(struct netif*, struct pbuf* p, const ip4_addr_t*) {
  if (g_core == nullptr || g_core->stopped) return ERR_OK;
  if (p->next == nullptr) {
    g_core->write_segment({static_cast<const std::uint8_t*>(p->payload), p->len});
    return ERR_OK;
  }
  static std::array<std::uint8_t, 65536> buffer;
  u16_t n = pbuf_copy_partial(
      p, buffer.data(), static_cast<u16_t>(std::min<std::size_t>(p->tot_len, buffer.size())), 0);
  g_core->write_segment({buffer.data(), n});
  return ERR_OK;
}

err_t netif_setup(struct netif* nif) {
  nif->name[0] = 't';
  nif->name[1] = 'v';
  nif->output = netif_output;
  nif->mtu = static_cast<u16_t>(g_core->options.mtu);
  return ERR_OK;
}

// Two, so that the next read can land while this packet is taken; and one
// for the answer taken out of turn.
using PacketBuffer = std::array<std::uint8_t, k_vnet_header_size + 65536>;
std::array<PacketBuffer, 2> g_packets;
PacketBuffer g_answer;
// The first byte of the buffer the pending read lands in, until it lands: a
// packet never starts with it (a virtio header's flags use the low bits
// only, and an IP header starts with version 4 or 6).
constexpr std::uint8_t k_not_landed = 0xFF;
std::size_t g_reading = 0;  // the slot of the pending read

void take_packet(TunCore& core, PacketBuffer& buffer, std::size_t size) {
  if (size < core.vnet_header) return;
  std::span<std::uint8_t> bytes(buffer.data() + core.vnet_header, size - core.vnet_header);
  bool vouched = false;
  if (core.vnet_header != 0) {
    VnetHeader header;
    std::memcpy(&header, buffer.data(), sizeof header);
    // A checksum left to the device need not be filled in when nothing
    // will check it.
    vouched = kernel_vouches_tcp(bytes, header);
    if (vouched) header.flags &= static_cast<std::uint8_t>(~k_vnet_needs_csum);
    if (!finish_offloaded(bytes, header)) return;
  }
  auto ip = parse_ip4(bytes);
  if (!ip) return core.udp->on_fragment(bytes);
  if (ip->protocol == 6) {
    if (vouched)
      g_vouched = {true, static_cast<int>(ip->bytes.size() - ip->header_size),
                   tcp_sum_when_valid(*ip)};
    tcp_input_packet(core, *ip);
    g_vouched.armed = false;
  } else if (ip->protocol == 17) {
    if (auto udp = parse_udp(*ip)) core.udp->on_datagram(*ip, *udp);
  }
}

// The next read starts before this packet is taken, so that the loop's
// speculative read is the only empty one of a wake-up (reading on here until
// the device was empty, and then once more for that read, cost a system call
// more on each of the device's acknowledgements). When a packet waits
// already, its handler is queued ahead of any flush this one causes; the
// flush then moves behind it, so that a burst's answers still go out in
// frames as large as before.
void read_packets(std::shared_ptr<TunCore> core, std::size_t slot = 0) {
  auto read = [core, slot](std::error_code ec, std::size_t n) {
    if (core->stopped) return;
    if (ec) {
      if (ec != asio::error::operation_aborted)
        diag().error("reading the TUN device failed: {}", ec.message());
      return;
    }
    read_packets(core, slot ^ 1);
    bool flush_waits = core->flushes_posted > 0;
    take_packet(*core, g_packets[slot], n);
    if (flush_waits && ++core->packets_held < k_packets_per_flush) core->post_flush();
  };
  g_packets[slot][0] = k_not_landed;
  g_reading = slot;
  core->tun.async_read_some(asio::buffer(g_packets[slot]), std::move(read));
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

void TunCore::write_packet(std::span<const std::uint8_t> packet) {
  // A full device queue drops the packet; TCP sends it again.
  if (vnet_header == 0) {
    ssize_t n = ::write(tun.native_handle(), packet.data(), packet.size());
    (void)n;
    return;
  }
  flush_segments();
  static const std::array<std::uint8_t, k_vnet_header_size> none{};
  iovec parts[2] = {{const_cast<std::uint8_t*>(none.data()), none.size()},
                    {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  ssize_t n = ::writev(tun.native_handle(), parts, 2);
  (void)n;
}

void TunCore::write_segment(std::span<const std::uint8_t> packet) {
  if (vnet_header == 0) return write_packet(packet);
  if (!batch.add(packet)) {
    flush_segments();
    batch.add(packet);
  }
  if (flushes_posted == 0 && !flush_by_caller) post_flush();
}

// The kernel acknowledges a frame while it is written, so the answer waits
// on the device by the time the write returns. Taken here, it costs one read;
// through the loop it cost a pass (another epoll_wait), the read, and an
// empty speculative read after it. Once a pending read has landed a packet,
// that packet's handler is queued and must come first: then the answer too
// is left to the loop, in order.
void TunCore::take_answer() {
  if (!answer_due) return;
  answer_due = false;
  if (stopped || g_packets[g_reading][0] != k_not_landed) return;
  ssize_t n = ::read(tun.native_handle(), g_answer.data(), g_answer.size());
  if (n > 0) take_packet(*this, g_answer, static_cast<std::size_t>(n));
}

void TunCore::post_flush() {
  ++flushes_posted;
  // After every handler of this turn: what they wrote goes out together.
  // Only the last of the flushes posted does it.
  asio::post(io, [self = shared_from_this()] {
    if (--self->flushes_posted == 0) self->flush_segments();
  });
}

void TunCore::flush_segments() {
  packets_held = 0;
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
  if (g_core != nullptr) return fail("the tunnel device runs already");
  if (options.servers.empty()) return fail("no tunnel server");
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
  g_sums_left_to_device = core->vnet_header != 0;
  g_core = core.get();
  if (!g_lwip_ready) {
    lwip_init();
    g_lwip_ready = true;
  }
  // lwIP's own address is of no account: it answers for every destination.
  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, 172, 19, 0, 2);
  IP4_ADDR(&mask, 255, 255, 255, 252);
  ip4_addr_set_zero(&gw);
  if (netif_add(&g_netif, &addr, &mask, &gw, nullptr, netif_setup, netif_input) == nullptr) {
    g_core = nullptr;
    (void)core->tun.release();  // still the caller's
    return fail("the TCP/IP stack did not take the device");
  }
  netif_set_default(&g_netif);
  netif_set_up(&g_netif);
  netif_set_link_up(&g_netif);
  core->udp = std::make_shared<UdpRelay>(*core);
  tcp_attach(*core, &g_netif);
  read_packets(core);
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
  netif_remove(&g_netif);
  g_core = nullptr;
}

}  // namespace tenvar::companion
