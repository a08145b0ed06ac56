/*
 * Checks and builds the IPv4 and UDP packets that pass through the device. parse_ip4 validates an
 * IPv4 header and returns spans into the caller's buffer. parse_udp checks the UDP header inside
 * that payload. build_udp4 writes a fresh IPv4 and UDP packet into a vector. All three rely on
 * sum16 and fold for the one's-complement Internet checksum. The spans that are returned borrow
 * the input bytes, so they stay valid only as long as that buffer does.
 */
#include "tun_packet.hpp"

namespace tenvar::companion {
namespace {

// Adds the bytes as big-endian 16-bit words into a 32-bit accumulator. An odd last byte counts as
// the high byte of a word whose low byte is zero. Carries are kept for fold, and the start value
// lets a pseudo header's sum be chained in.
std::uint32_t sum16(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
  if (i < bytes.size()) sum += std::uint32_t{bytes[i]} << 8;
  return sum;
}

// Folds the carries back in and complements the result. A range that includes its own correct
// checksum sums to 0xFFFF and folds to 0, which is what parse_ip4 and parse_udp test for. For
// example, 0x1FFFE folds to 0xFFFF and then complements to 0.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::uint32_t pseudo_header(const asio::ip::address_v4& src, const asio::ip::address_v4& dst,
                            std::size_t udp_length) {
  auto s = src.to_bytes();
  auto d = dst.to_bytes();
  std::uint32_t sum = sum16(s);
  sum = sum16(d, sum);
  // The zero byte followed by protocol 17 forms the word 0x0011, so 17 is added directly, followed
  // by the UDP length.
  return sum + 17 + static_cast<std::uint32_t>(udp_length);
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

std::optional<Ip4Packet> parse_ip4(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
  // The IHL field is in 32-bit words, so 0x45 gives a 20-byte header.
  std::size_t header = std::size_t{packet[0] & 0x0Fu} * 4;
  std::size_t total = get16(packet, 2);
  // Bytes after the total length, such as link padding, are dropped by the first(total) cut below.
  // Because total is at most the packet size, the header fits as well.
  if (header < 20 || total < header || total > packet.size()) return std::nullopt;
  std::uint16_t fragment = get16(packet, 6);
  // The mask covers the MF flag and the 13-bit offset and leaves the DF flag out.
  if ((fragment & 0x3FFF) != 0) return std::nullopt;  // MF set or an offset: a fragment
  if (fold(sum16(packet.first(header))) != 0) return std::nullopt;
  Ip4Packet ip;
  ip.protocol = packet[9];
  ip.src = asio::ip::address_v4({packet[12], packet[13], packet[14], packet[15]});
  ip.dst = asio::ip::address_v4({packet[16], packet[17], packet[18], packet[19]});
  ip.header_size = header;
  ip.bytes = packet.first(total);
  return ip;
}

std::optional<UdpDatagram> parse_udp(const Ip4Packet& ip) {
  auto udp = ip.payload();
  if (ip.protocol != 17 || udp.size() < 8) return std::nullopt;
  std::size_t length = get16(udp, 4);
  // The UDP length field includes the 8-byte UDP header.
  if (length < 8 || length > udp.size()) return std::nullopt;
  udp = udp.first(length);
  // A checksum field of 0 means the sender sent no checksum, so the datagram is accepted
  // unchecked.
  if (get16(udp, 6) != 0 && fold(sum16(udp, pseudo_header(ip.src, ip.dst, length))) != 0)
    return std::nullopt;
  return UdpDatagram{get16(udp, 0), get16(udp, 2), udp.subspan(8)};
}

void build_udp4(const asio::ip::address_v4& src, std::uint16_t src_port,
                const asio::ip::address_v4& dst, std::uint16_t dst_port,
                std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  std::size_t udp_length = 8 + data.size();
  // The buffer is zero-filled, so the flags, the fragment offset and both checksum fields start at
  // zero, which the checksum sums below require.
  out.assign(20 + udp_length, 0);
  // Version 4 with a 5-word (20-byte) header.
  out[0] = 0x45;
  put16(out, 2, static_cast<std::uint16_t>(out.size()));
  out[8] = 64;  // TTL
  out[9] = 17;
  auto s = src.to_bytes();
  auto d = dst.to_bytes();
  std::copy(s.begin(), s.end(), out.begin() + 12);
  std::copy(d.begin(), d.end(), out.begin() + 16);
  // The header checksum is summed while its own field at bytes 10 and 11 is still zero.
  put16(out, 10, fold(sum16({out.data(), 20})));
  put16(out, 20, src_port);
  put16(out, 22, dst_port);
  put16(out, 24, static_cast<std::uint16_t>(udp_length));
  std::copy(data.begin(), data.end(), out.begin() + 28);
  std::uint16_t check =
      fold(sum16({out.data() + 20, udp_length}, pseudo_header(src, dst, udp_length)));
  // A computed 0 is sent as 0xFFFF, because 0 in UDP means there is no checksum. Both values are
  // equal in one's complement arithmetic.
  put16(out, 26, check == 0 ? 0xFFFF : check);
}

}  // namespace tenvar::companion
