/*
 * Reads and builds IPv4 and UDP packets and computes Internet checksums for the tunnel. It also
 * handles the virtio header in front of each frame: it finishes checksums the kernel left open on
 * packets read and tells when the kernel vouches for a TCP segment. On the way out,
 * SegmentBatch::add collects consecutive TCP segments of one connection into a single frame.
 * take() then rewrites its IPv4 length and checksum, fills the virtio header so the kernel splits
 * the frame again and completes the TCP sum, and empties the batch for the next run.
 */
#include "tun_packet.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tenvar::companion {
namespace {

// Adds big-endian 16-bit words into 32 bits without folding; an odd last byte counts as the high
// half of a word whose low byte is zero.
std::uint32_t sum16(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
  if (i < bytes.size()) sum += std::uint32_t{bytes[i]} << 8;
  return sum;
}

// Folds carries back in and complements. A sum over bytes whose checksum field is right folds to
// 0xFFFF, so this returns 0 for valid data: 0x1FFFE folds to 0xFFFF, complemented 0.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// The UDP pseudo header: both addresses, protocol 17 and the UDP length; its zero byte adds
// nothing.
std::uint32_t pseudo_header(const asio::ip::address_v4& src, const asio::ip::address_v4& dst,
                            std::size_t udp_length) {
  auto s = src.to_bytes();
  auto d = dst.to_bytes();
  std::uint32_t sum = sum16(s);
  sum = sum16(d, sum);
  return sum + 17 + static_cast<std::uint32_t>(udp_length);
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}

constexpr std::uint8_t k_tcp_ack = 0x10, k_tcp_psh = 0x08;
constexpr std::size_t k_joined_headers = 40;  // IPv4 and TCP, neither with options

// The payload size of a segment that may join a batch: IPv4 and TCP without
// options, ACK and at most PSH beside it, some data; 0 otherwise.
std::size_t joinable_payload(std::span<const std::uint8_t> p) {
  // 0x45 is version 4 with a 20-byte header, protocol 6 is TCP, and 0x50 at byte 32 is a 20-byte
  // TCP header: offsets 12 to 39 then match in every joined segment.
  if (p.size() <= k_joined_headers || p[0] != 0x45 || p[9] != 6 || p[32] != 0x50) return 0;
  // Rejects fragments (0x3FFF leaves only DF unchecked) and packets whose total length differs
  // from the bytes given.
  if ((get16(p, 6) & 0x3FFF) != 0 || get16(p, 2) != p.size()) return 0;
  // Only ACK, with or without PSH: SYN, FIN, RST or URG keep a segment out of a batch.
  if ((p[33] & ~k_tcp_psh) != k_tcp_ack) return 0;
  return p.size() - k_joined_headers;
}

constexpr std::uint16_t k_more_fragments = 0x2000, k_offset_mask = 0x1FFF;

// The IPv4 header checked, whole packet or fragment.
std::optional<Ip4Packet> parse_ip4_header(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
  std::size_t header = std::size_t{packet[0] & 0x0Fu} * 4;
  std::size_t total = get16(packet, 2);
  // A total length shorter than the bytes read is accepted; the trailing bytes are cut off below.
  if (header < 20 || total < header || total > packet.size()) return std::nullopt;
  // A correct header checksum makes the folded sum 0.
  if (fold(sum16(packet.first(header))) != 0) return std::nullopt;
  Ip4Packet ip;
  ip.protocol = packet[9];
  ip.src = asio::ip::address_v4({packet[12], packet[13], packet[14], packet[15]});
  ip.dst = asio::ip::address_v4({packet[16], packet[17], packet[18], packet[19]});
  ip.header_size = header;
  ip.bytes = packet.first(total);
  return ip;
}

// A fragment has MF set or a non-zero offset; DF alone does not make one.
bool is_fragment(std::span<const std::uint8_t> packet) {
  return (get16(packet, 6) & (k_more_fragments | k_offset_mask)) != 0;
}

}  // namespace

std::optional<Ip4Packet> parse_ip4(std::span<const std::uint8_t> packet) {
  auto ip = parse_ip4_header(packet);
  if (!ip || is_fragment(packet)) return std::nullopt;
  return ip;
}

std::optional<Ip4Fragment> parse_ip4_fragment(std::span<const std::uint8_t> packet) {
  auto ip = parse_ip4_header(packet);
  if (!ip || !is_fragment(packet)) return std::nullopt;
  std::uint16_t field = get16(packet, 6);
  // The offset field counts 8-byte units, so 185 means byte 1480 of the payload.
  return Ip4Fragment{*ip, get16(packet, 4), static_cast<std::size_t>(field & k_offset_mask) * 8,
                     (field & k_more_fragments) != 0};
}

bool fragment_ip4(std::span<const std::uint8_t> packet, std::size_t mtu, std::uint16_t id,
                  const std::function<void(std::span<const std::uint8_t>)>& write) {
  constexpr std::size_t header = 20;
  auto ip = parse_ip4(packet);
  // Only packets with a bare 20-byte header are split, and the MTU must leave room for at least 8
  // data bytes.
  if (!ip || ip->header_size != header || mtu < header + 8) return false;
  // Every fragment but the last carries a multiple of 8 bytes, as offsets count 8-byte units: MTU
  // 1400 gives 1376.
  const std::size_t step = (mtu - header) / 8 * 8;
  auto data = ip->payload();
  std::array<std::uint8_t, header> head;
  std::vector<std::uint8_t> out;
  out.reserve(header + step);
  // An empty payload writes no fragment yet still returns true.
  for (std::size_t at = 0; at < data.size(); at += step) {
    std::size_t part = std::min(step, data.size() - at);
    std::copy(packet.begin(), packet.begin() + header, head.begin());
    auto total = static_cast<std::uint16_t>(header + part);
    // MF on all but the last: 3000 bytes at MTU 1400 go as 1376, 1376 and 248 bytes at offsets 0,
    // 172 and 344 units.
    auto field =
        static_cast<std::uint16_t>((at / 8) | (at + part < data.size() ? k_more_fragments : 0));
    head[2] = static_cast<std::uint8_t>(total >> 8);
    head[3] = static_cast<std::uint8_t>(total);
    head[4] = static_cast<std::uint8_t>(id >> 8);
    head[5] = static_cast<std::uint8_t>(id);
    head[6] = static_cast<std::uint8_t>(field >> 8);
    head[7] = static_cast<std::uint8_t>(field);
    // The checksum field must be zero while the header is summed.
    head[10] = head[11] = 0;
    std::uint16_t check = fold(sum16(head));
    head[10] = static_cast<std::uint8_t>(check >> 8);
    head[11] = static_cast<std::uint8_t>(check);
    out.assign(head.begin(), head.end());
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + part));
    // out is reused for the next fragment, so write must copy what it keeps.
    write(out);
  }
  return true;
}

std::optional<UdpDatagram> parse_udp(const Ip4Packet& ip) {
  auto udp = ip.payload();
  if (ip.protocol != 17 || udp.size() < 8) return std::nullopt;
  std::size_t length = get16(udp, 4);
  if (length < 8 || length > udp.size()) return std::nullopt;
  udp = udp.first(length);
  // A zero checksum field means the sender sent none, so the check is skipped.
  if (get16(udp, 6) != 0 && fold(sum16(udp, pseudo_header(ip.src, ip.dst, length))) != 0)
    return std::nullopt;
  return UdpDatagram{get16(udp, 0), get16(udp, 2), udp.subspan(8)};
}

void build_udp4(const asio::ip::address_v4& src, std::uint16_t src_port,
                const asio::ip::address_v4& dst, std::uint16_t dst_port,
                std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  std::size_t udp_length = 8 + data.size();
  // Zero-filled, so ID, flags, fragment offset and TOS stay 0.
  out.assign(20 + udp_length, 0);
  out[0] = 0x45;
  put16(out, 2, static_cast<std::uint16_t>(out.size()));
  out[8] = 64;  // TTL
  out[9] = 17;
  auto s = src.to_bytes();
  auto d = dst.to_bytes();
  std::copy(s.begin(), s.end(), out.begin() + 12);
  std::copy(d.begin(), d.end(), out.begin() + 16);
  put16(out, 10, fold(sum16({out.data(), 20})));
  put16(out, 20, src_port);
  put16(out, 22, dst_port);
  put16(out, 24, static_cast<std::uint16_t>(udp_length));
  std::copy(data.begin(), data.end(), out.begin() + 28);
  std::uint16_t check =
      fold(sum16({out.data() + 20, udp_length}, pseudo_header(src, dst, udp_length)));
  // A computed 0 goes as 0xFFFF, since 0 in this field means no checksum.
  put16(out, 26, check == 0 ? 0xFFFF : check);
}

// The ones' complement sum is the same in either byte order, so this adds native-order words read
// with memcpy (no alignment needed). The result is not complemented and is in the byte order it
// would take in memory.
std::uint16_t ones_complement_sum(const void* bytes, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // 32-bit halves added into 64 bits: no carry is lost below 2^31 steps.
  // Four sums side by side keep the processor's adders busy.
  std::uint64_t sums[4] = {0, 0, 0, 0};
  for (; size >= 32; p += 32, size -= 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t v;
      std::memcpy(&v, p + 8 * k, 8);
      sums[k] += (v & 0xFFFFFFFFu) + (v >> 32);
    }
  }
  std::uint64_t sum = 0;
  for (std::uint64_t part : sums) sum += (part & 0xFFFFFFFFu) + (part >> 32);
  for (; size >= 8; p += 8, size -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    sum += (v & 0xFFFFFFFFu) + (v >> 32);
  }
  for (; size >= 2; p += 2, size -= 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    sum += v;
  }
  // The odd last byte goes first in memory with a zero after it, as network order pads it.
  if (size == 1) {
    std::uint8_t last[2] = {*p, 0};
    std::uint16_t v;
    std::memcpy(&v, last, 2);
    sum += v;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

bool finish_offloaded(std::span<std::uint8_t> packet, const VnetHeader& header) {
  constexpr std::uint8_t ecn = 0x80;
  // The ECN bit is masked off; besides no GSO, only TCPv4 GSO on a packet whose protocol byte is
  // TCP is accepted.
  auto gso = static_cast<std::uint8_t>(header.gso_type & ~ecn);
  if (gso != k_vnet_gso_none && (gso != k_vnet_gso_tcpv4 || packet.size() < 20 || packet[9] != 6))
    return false;
  // Without needs-csum the checksum is already complete.
  if ((header.flags & k_vnet_needs_csum) == 0) return true;
  std::size_t start = header.csum_start, at = start + header.csum_offset;
  // csum_start must lie in the packet and the 2-byte field must fit after it.
  if (start >= packet.size() || at + 2 > packet.size()) return false;
  // The field holds the pseudo header's sum; the rest is added to it.
  auto sum = static_cast<std::uint16_t>(
      ~ones_complement_sum(packet.data() + start, packet.size() - start));
  // A UDP sum of 0 is sent as 0xFFFF, since 0 would mean none.
  if (sum == 0 && packet.size() >= 20 && packet[9] == 17) sum = 0xFFFF;  // UDP's "no checksum"
  // Written in native order, matching ones_complement_sum.
  std::memcpy(packet.data() + at, &sum, 2);
  return true;
}

// Either the kernel marked the data valid, or it left the TCP sum to us with the sum starting at
// the TCP header and the field at TCP offset 16.
bool kernel_vouches_tcp(std::span<const std::uint8_t> packet, const VnetHeader& header) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet[9] != 6) return false;
  if ((header.flags & k_vnet_data_valid) != 0) return true;
  std::size_t ip_header = std::size_t{packet[0] & 0x0Fu} * 4;
  return (header.flags & k_vnet_needs_csum) != 0 && header.csum_start == ip_header &&
         header.csum_offset == 16;
}

// For a segment whose checksum is right, the sum over its TCP header and data equals the
// complement of the pseudo header's sum, so this is what ones_complement_sum over those bytes
// returns.
std::uint16_t tcp_sum_when_valid(const Ip4Packet& ip) {
  std::size_t length = ip.bytes.size() - ip.header_size;
  auto s = ip.src.to_bytes(), d = ip.dst.to_bytes();
  const std::uint8_t pseudo[12] = {s[0],
                                   s[1],
                                   s[2],
                                   s[3],
                                   d[0],
                                   d[1],
                                   d[2],
                                   d[3],
                                   0,
                                   6,
                                   static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length & 0xFF)};
  return static_cast<std::uint16_t>(~ones_complement_sum(pseudo, sizeof pseudo));
}

bool SegmentBatch::add(std::span<const std::uint8_t> packet) {
  std::size_t payload = joinable_payload(packet);
  // The first segment is always taken, but only one with data leaves the batch open to more.
  if (segments_ == 0) {
    frame_.assign(k_vnet_header_size, 0);
    frame_.insert(frame_.end(), packet.begin(), packet.end());
    segments_ = 1;
    segment_size_ = payload;
    next_seq_ = payload == 0 ? 0 : get32(packet, 24) + static_cast<std::uint32_t>(payload);
    open_ = payload != 0;
    return true;
  }
  std::span<const std::uint8_t> held(frame_.data() + k_vnet_header_size,
                                     frame_.size() - k_vnet_header_size);
  // A segment joins only with data no larger than the first's, while the IPv4 length stays within
  // 65535, its sequence continues the frame's, and addresses and ports (bytes 12 to 23) are the
  // same.
  if (!open_ || payload == 0 || payload > segment_size_ || held.size() + payload > 65535 ||
      get32(packet, 24) != next_seq_ ||
      !std::equal(packet.begin() + 12, packet.begin() + 24, held.begin() + 12))
    return false;
  // The latest acknowledgement and window stand for the whole frame.
  std::copy(packet.begin() + 28, packet.begin() + 32, frame_.begin() + k_vnet_header_size + 28);
  std::copy(packet.begin() + 34, packet.begin() + 36, frame_.begin() + k_vnet_header_size + 34);
  // PSH on any joined segment is kept on the frame.
  frame_[k_vnet_header_size + 33] |= packet[33];
  frame_.insert(frame_.end(), packet.begin() + k_joined_headers, packet.end());
  next_seq_ += static_cast<std::uint32_t>(payload);
  ++segments_;
  // The kernel cuts the frame into pieces of gso_size bytes, so only the last may be shorter:
  // after 1360, 1360 and 500 bytes the batch is closed.
  open_ = payload == segment_size_;
  return true;
}

// Puts the pseudo header's sum, not complemented, in the TCP checksum field and asks the kernel to
// add the rest from the TCP header on.
bool leave_tcp_sum_to_kernel(std::span<std::uint8_t> packet, VnetHeader& header) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet[9] != 6) return false;
  std::size_t ip_header = std::size_t{packet[0] & 0x0Fu} * 4;
  // Fragments, packets with a mismatched total length and those too short for a TCP header are
  // left as they are.
  if (ip_header < 20 || get16(packet, 2) != packet.size() || (get16(packet, 6) & 0x3FFF) != 0 ||
      packet.size() < ip_header + 20)
    return false;
  std::uint32_t pseudo =
      sum16(packet.subspan(12, 8)) + 6 + static_cast<std::uint32_t>(packet.size() - ip_header);
  auto partial = static_cast<std::uint16_t>(~fold(pseudo));
  packet[ip_header + 16] = static_cast<std::uint8_t>(partial >> 8);
  packet[ip_header + 17] = static_cast<std::uint8_t>(partial);
  header.flags = k_vnet_needs_csum;
  header.csum_start = static_cast<std::uint16_t>(ip_header);
  header.csum_offset = 16;
  return true;
}

std::span<const std::uint8_t> SegmentBatch::take() {
  if (segments_ != 0) {
    std::uint8_t* ip = frame_.data() + k_vnet_header_size;
    std::size_t total = frame_.size() - k_vnet_header_size;
    VnetHeader header;
    if (segments_ > 1) {
      // A joined frame's IPv4 length and header checksum are rewritten for the whole.
      ip[2] = static_cast<std::uint8_t>(total >> 8);
      ip[3] = static_cast<std::uint8_t>(total);
      ip[10] = ip[11] = 0;
      std::uint16_t header_check = fold(sum16({ip, 20}));
      ip[10] = static_cast<std::uint8_t>(header_check >> 8);
      ip[11] = static_cast<std::uint8_t>(header_check);
      header.gso_type = k_vnet_gso_tcpv4;
      // 40 bytes of headers, since joined segments carry no options.
      header.hdr_len = k_joined_headers;
      header.gso_size = static_cast<std::uint16_t>(segment_size_);
    }
    // When this fails the virtio header stays all zero, as add() wrote it.
    if (leave_tcp_sum_to_kernel({ip, total}, header))
      std::memcpy(frame_.data(), &header, sizeof header);
  }
  // Empties the batch: the next add() starts a new frame.
  segments_ = 0;
  return frame_;
}

}  // namespace tenvar::companion
