#pragma once

// IPv4 and UDP headers of packets read from and written to the device.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace tenvar::companion {

struct Ip4Packet {
  asio::ip::address_v4 src;
  asio::ip::address_v4 dst;
  std::uint8_t protocol = 0;
  std::size_t header_size = 0;
  std::span<const std::uint8_t> bytes;  // the whole packet, cut to its total length
  [[nodiscard]] std::span<const std::uint8_t> payload() const { return bytes.subspan(header_size); }
};

// Nothing for anything but a complete, unfragmented IPv4 packet with a good
// header checksum.
[[nodiscard]] std::optional<Ip4Packet> parse_ip4(std::span<const std::uint8_t> packet);

// A part of a datagram that did not fit a link's MTU, its header checked as
// parse_ip4 checks a whole packet's; its payload() is its part of the data.
struct Ip4Fragment {
  Ip4Packet ip;
  std::uint16_t id = 0;
  std::size_t offset = 0;  // of its part in the datagram's data, in bytes
  bool more = false;       // MF: a part further on follows
};

// Nothing for anything but such a fragment.
[[nodiscard]] std::optional<Ip4Fragment> parse_ip4_fragment(std::span<const std::uint8_t> packet);

// Cuts a whole IPv4 packet without IP options (as build_udp4 makes it) into
// fragments of at most `mtu` bytes under identification `id`, handed to
// `write` in order: every part but the last a multiple of 8 bytes, each
// header with its own length, offset, MF and checksum. False, and nothing
// written, when the packet is not such or no part fits.
bool fragment_ip4(std::span<const std::uint8_t> packet, std::size_t mtu, std::uint16_t id,
                  const std::function<void(std::span<const std::uint8_t>)>& write);

struct UdpDatagram {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::span<const std::uint8_t> data;
};

// Checks length and (when present) checksum against the IP header.
[[nodiscard]] std::optional<UdpDatagram> parse_udp(const Ip4Packet& ip);

// One IPv4 packet carrying `data` from src:src_port to dst:dst_port.
void build_udp4(const asio::ip::address_v4& src, std::uint16_t src_port,
                const asio::ip::address_v4& dst, std::uint16_t dst_port,
                std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

// The one's complement sum of `bytes` as 16-bit words in memory order,
// folded and not complemented: what the stack's own checksum routine
// returns, eight bytes a step instead of two.
[[nodiscard]] std::uint16_t ones_complement_sum(const void* bytes, std::size_t size);

// What the kernel puts in front of each packet of a device opened with
// IFF_VNET_HDR, and takes in front of each written one (the kernel's
// struct virtio_net_hdr, in the host's byte order; its C header does not
// compile as C++).
struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
inline constexpr std::size_t k_vnet_header_size = 10;
static_assert(sizeof(VnetHeader) == k_vnet_header_size);
inline constexpr std::uint8_t k_vnet_needs_csum = 1;
inline constexpr std::uint8_t k_vnet_data_valid = 2;
inline constexpr std::uint8_t k_vnet_gso_none = 0, k_vnet_gso_tcpv4 = 1;

// Makes a packet read behind `header` whole: finishes a checksum left to the
// device (the kernel hands such packets once the device takes offloads).
// False for what the stack cannot take: a GSO frame other than TCP over IPv4,
// or a checksum position outside the packet.
[[nodiscard]] bool finish_offloaded(std::span<std::uint8_t> packet, const VnetHeader& header);

// True when the kernel vouches for the TCP segment of the IPv4 packet read
// behind `header`: it checked the checksum itself (DATA_VALID), or made the
// segment and left its checksum to the device (NEEDS_CSUM at the TCP
// checksum). Every other segment must have its checksum checked.
[[nodiscard]] bool kernel_vouches_tcp(std::span<const std::uint8_t> packet,
                                      const VnetHeader& header);

// The one's complement sum (as ones_complement_sum() gives it) of the TCP
// segment of `ip` when its checksum is right: the complement of the sum of
// its pseudo header.
[[nodiscard]] std::uint16_t tcp_sum_when_valid(const Ip4Packet& ip);

// Replaces the TCP checksum of an IPv4 packet about to be written behind
// `header` with its pseudo header's sum and sets `header` for the kernel to
// add the rest (what it does for TSO frames anyway): the stack's own sum of
// the data is not needed. False, and nothing changed, for anything else.
bool leave_tcp_sum_to_kernel(std::span<std::uint8_t> packet, VnetHeader& header);

// Consecutive TCP segments of one flow, as the stack writes them, joined into
// one frame that the kernel takes as a single TSO packet and splits (or
// receives whole) at the first segment's size: one write and one wake-up of
// the reader instead of one per segment. Anything else passes alone. A TCP
// segment, joined or alone, leaves its checksum to the kernel.
class SegmentBatch {
 public:
  SegmentBatch() { frame_.reserve(k_vnet_header_size + 65535); }
  // Takes an IPv4 packet; false when it cannot join what is held (take that
  // first, then add it again).
  bool add(std::span<const std::uint8_t> packet);
  [[nodiscard]] bool empty() const { return segments_ == 0; }
  [[nodiscard]] std::size_t segments() const { return segments_; }
  // The virtio header and the packet; valid until the next add.
  std::span<const std::uint8_t> take();

 private:
  std::vector<std::uint8_t> frame_;
  std::size_t segments_ = 0;
  std::size_t segment_size_ = 0;
  std::uint32_t next_seq_ = 0;
  bool open_ = false;  // a further full segment may follow
};

}  // namespace tenvar::companion
