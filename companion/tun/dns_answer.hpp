#pragma once

// The addresses in a DNS response, for bypass by domain. Parsed strictly:
// every read is bounds-checked, name compression may only point backwards
// and at most a few times, and anything malformed yields no answers at all.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace tenvar::companion {

struct DnsRecord {
  std::string name;  // owner name, lower case, no trailing dot
  asio::ip::address address;
  std::uint32_t ttl = 0;
};

struct DnsResponse {
  std::string question;              // lower case, no trailing dot
  std::vector<std::string> aliases;  // CNAME targets in the answer section
  std::vector<DnsRecord> addresses;  // A and AAAA records of the answer section
};

inline constexpr std::size_t k_max_dns_answers = 64;

// Nothing unless `message` is a well-formed response with one question.
[[nodiscard]] std::optional<DnsResponse> parse_dns_response(std::span<const std::uint8_t> message);

}  // namespace tenvar::companion
