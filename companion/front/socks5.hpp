#pragma once

// The SOCKS5 front's wire format (RFC 1928, no authentication, CONNECT only),
// as pure parsers over the bytes received so far.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "target_address.hpp"

namespace tenvar::companion::socks5 {

// Reply codes of RFC 1928.
enum class Reply : std::uint8_t {
  succeeded = 0,
  general_failure = 1,
  not_allowed = 2,
  network_unreachable = 3,
  host_unreachable = 4,
  connection_refused = 5,
  command_not_supported = 7,
  address_type_not_supported = 8,
};

struct NeedMore {};
// What went wrong, and the reply the client should get before the close
// (none where the protocol has no answer for it).
struct Refusal {
  std::string reason;
  std::optional<Reply> reply;
};

struct Greeting {
  std::size_t consumed = 0;
  bool no_auth_offered = false;
};
using GreetingParse = std::variant<NeedMore, Refusal, Greeting>;
[[nodiscard]] GreetingParse parse_greeting(std::span<const std::uint8_t> in);

struct Request {
  std::size_t consumed = 0;
  TargetAddress target;
};
using RequestParse = std::variant<NeedMore, Refusal, Request>;
[[nodiscard]] RequestParse parse_request(std::span<const std::uint8_t> in);

// The method choice: 0x00 (no authentication) or 0xFF (none acceptable).
[[nodiscard]] std::vector<std::uint8_t> method_reply(bool accepted);
// A reply to CONNECT; the bound address is reported as 0.0.0.0:0.
[[nodiscard]] std::vector<std::uint8_t> connect_reply(Reply code);

}  // namespace tenvar::companion::socks5
