#pragma once

// The server name of a TLS ClientHello, for bypass by domain. Only a hello
// that fits one record is read; every length is checked against its parent.

#include <cstdint>
#include <span>
#include <string>

namespace tenvar::companion {

struct ClientHelloSni {
  enum class Status {
    need_more,  // a TLS handshake record has begun but is not complete yet
    found,      // `name` holds the host name (lower case, no trailing dot)
    none,       // not TLS, not a ClientHello, malformed, or without a host name
  };
  Status status = Status::none;
  std::string name;
};

inline constexpr std::size_t k_max_tls_record = 16384;

[[nodiscard]] ClientHelloSni parse_client_hello_sni(std::span<const std::uint8_t> stream);

}  // namespace tenvar::companion
