#pragma once

// IPv4 and UDP headers of packets read from and written to the device.

#include <cstdint>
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

}  // namespace tenvar::companion
