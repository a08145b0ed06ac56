// A read from the tunnel device over any bytes: the virtio header and the
// packet behind it, as the stack takes them. Offloads are finished inside
// the packet only and their checksums verify, the IPv4 and UDP views lie
// inside what was read and agree with their length fields, a datagram built
// from what was parsed parses back the same (also cut into fragments and put
// together again), a fragment is never read as a whole packet, and the fast
// checksum sums what the plain one does.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "ip4_reassembly.hpp"
#include "tun_packet.hpp"

namespace companion = tenvar::companion;

namespace {

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Sixteen-bit words in memory order, one at a time.
std::uint16_t plain_sum(const std::uint8_t* p, std::size_t size) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    std::uint16_t word;
    std::memcpy(&word, p + i, 2);
    sum += word;
  }
  if (size % 2 == 1) {
    std::uint8_t last[2] = {p[size - 1], 0};
    std::uint16_t word;
    std::memcpy(&word, last, 2);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

void check_udp(const companion::Ip4Packet& ip) {
  auto udp = companion::parse_udp(ip);
  if (!udp) return;
  auto payload = ip.payload();
  if (ip.protocol != 17 || !inside(udp->data, payload) || udp->data.data() != payload.data() + 8 ||
      udp->data.size() + 8 != be16(payload, 4))
    std::abort();
  // Built again from what was read, it reads the same.
  std::vector<std::uint8_t> built;
  companion::build_udp4(ip.src, udp->src_port, ip.dst, udp->dst_port, udp->data, built);
  auto ip2 = companion::parse_ip4(built);
  if (!ip2) std::abort();
  auto udp2 = companion::parse_udp(*ip2);
  if (!udp2 || ip2->src != ip.src || ip2->dst != ip.dst || udp2->src_port != udp->src_port ||
      udp2->dst_port != udp->dst_port ||
      !std::equal(udp2->data.begin(), udp2->data.end(), udp->data.begin(), udp->data.end()))
    std::abort();
  // Cut at an MTU the packet's own bytes choose, each part within it and a
  // fragment, and put together again: the same datagram.
  std::size_t mtu = 28 + (ip.bytes.size() * 7 + ip.bytes[ip.bytes.size() - 1]) % 1500;
  companion::Ip4Reassembly reassembly;
  std::vector<std::uint8_t> whole;
  std::size_t parts = 0;
  bool cut = companion::fragment_ip4(built, mtu, 0x1234, [&](std::span<const std::uint8_t> part) {
    ++parts;
    if (part.size() > mtu || !whole.empty()) std::abort();
    if (built.size() <= mtu) {
      whole.assign(part.begin(), part.end());
      return;
    }
    auto fragment = companion::parse_ip4_fragment(part);
    if (!fragment || companion::parse_ip4(part)) std::abort();
    auto done = reassembly.add(*fragment, {});
    whole.assign(done.begin(), done.end());
  });
  if (!cut || parts == 0 || whole.size() != built.size() ||
      !std::equal(whole.begin() + 20, whole.end(), built.begin() + 20) ||
      !companion::parse_ip4(whole))
    std::abort();
}

void check_fragment(std::span<const std::uint8_t> bytes) {
  auto fragment = companion::parse_ip4_fragment(bytes);
  if (!fragment) return;
  const auto& ip = fragment->ip;
  if (ip.bytes.data() != bytes.data() || ip.bytes.size() != be16(bytes, 2) ||
      ip.header_size != std::size_t{bytes[0] & 0x0Fu} * 4 || !inside(ip.payload(), ip.bytes) ||
      fragment->offset != std::size_t{be16(bytes, 6) & 0x1FFFu} * 8 ||
      fragment->more != ((bytes[6] & 0x20) != 0) || (fragment->offset == 0 && !fragment->more))
    std::abort();
}

void check_packet(std::span<const std::uint8_t> bytes) {
  auto ip = companion::parse_ip4(bytes);
  if (companion::parse_ip4_fragment(bytes) && ip) std::abort();
  check_fragment(bytes);
  if (!ip) return;
  if (ip->bytes.data() != bytes.data() || !inside(ip->bytes, bytes) || ip->header_size < 20 ||
      ip->header_size > ip->bytes.size() || ip->bytes.size() != be16(bytes, 2) ||
      ip->header_size != std::size_t{bytes[0] & 0x0Fu} * 4 || !inside(ip->payload(), ip->bytes))
    std::abort();
  check_udp(*ip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (plain_sum(data, size) != companion::ones_complement_sum(data, size)) std::abort();

  // Without the virtio header, as a device opened without offloads reads.
  check_packet(std::span(data, size));

  if (size < companion::k_vnet_header_size) return 0;
  companion::VnetHeader header;
  std::memcpy(&header, data, sizeof header);
  // A copy with room around it: finishing must write inside the packet only.
  constexpr std::size_t k_guard = 16;
  std::size_t packet_size = size - companion::k_vnet_header_size;
  std::vector<std::uint8_t> room(packet_size + 2 * k_guard, 0xA5);
  std::memcpy(room.data() + k_guard, data + companion::k_vnet_header_size, packet_size);
  std::span<std::uint8_t> packet(room.data() + k_guard, packet_size);
  bool taken = companion::finish_offloaded(packet, header);
  for (std::size_t i = 0; i < k_guard; ++i)
    if (room[i] != 0xA5 || room[k_guard + packet_size + i] != 0xA5) std::abort();
  // Only the two checksum bytes may change, and only when asked for.
  std::size_t changed_from = packet_size, changed_to = 0;
  for (std::size_t i = 0; i < packet_size; ++i)
    if (packet[i] != data[companion::k_vnet_header_size + i]) {
      changed_from = std::min(changed_from, i);
      changed_to = i + 1;
    }
  if (changed_to != 0) {
    std::size_t at = std::size_t{header.csum_start} + header.csum_offset;
    if (!taken || (header.flags & companion::k_vnet_needs_csum) == 0 || changed_from < at ||
        changed_to > at + 2)
      std::abort();
  }
  // The finished field holds what makes the covered bytes sum, with the
  // pseudo header's sum that was there, to all ones (an even place, as
  // both TCP's and UDP's are).
  if (taken && (header.flags & companion::k_vnet_needs_csum) != 0 && header.csum_offset % 2 == 0) {
    std::size_t start = header.csum_start;
    std::uint16_t pseudo;
    std::memcpy(&pseudo, data + companion::k_vnet_header_size + start + header.csum_offset, 2);
    std::uint32_t sum =
        companion::ones_complement_sum(packet.data() + start, packet_size - start) + pseudo;
    sum = (sum & 0xFFFF) + (sum >> 16);
    if (sum != 0xFFFF && sum != 0) std::abort();
  }
  if (taken) check_packet(packet);
  return 0;
}
