#pragma once

// A destination as SOCKS5 and the tunnel header carry it:
// ATYP (1 IPv4, 3 domain, 4 IPv6), the address, the port in network order.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

namespace tenvar::companion {

struct TargetAddress {
  std::variant<asio::ip::address, std::string> host;  // an IP or a domain name
  std::uint16_t port = 0;

  [[nodiscard]] std::string host_text() const;
  // "host:port", IPv6 in brackets, for log lines.
  [[nodiscard]] std::string text() const;
  // The same destination: names compared without case, IP literals (also
  // written as names) as addresses.
  [[nodiscard]] bool same_as(const TargetAddress& other) const;
  // The wire form: ATYP, address, port.
  void append_to(std::vector<std::uint8_t>& out) const;
};

}  // namespace tenvar::companion
