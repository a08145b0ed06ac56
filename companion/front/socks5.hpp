#pragma once

// The SOCKS5 front's wire format (RFC 1928, CONNECT only; no authentication
// or a user name and password, RFC 1929), as pure parsers over the bytes
// received so far.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "socks_login.hpp"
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

inline constexpr std::uint8_t k_no_auth = 0x00;
inline constexpr std::uint8_t k_password_auth = 0x02;
inline constexpr std::uint8_t k_none_acceptable = 0xFF;

struct Greeting {
  std::size_t consumed = 0;
  bool no_auth_offered = false;
  bool password_offered = false;
};
using GreetingParse = std::variant<NeedMore, Refusal, Greeting>;
[[nodiscard]] GreetingParse parse_greeting(std::span<const std::uint8_t> in);

// The user name and password a client gives after the method 0x02 was chosen.
struct Login {
  std::size_t consumed = 0;
  SocksLogin login;
};
using LoginParse = std::variant<NeedMore, Refusal, Login>;
[[nodiscard]] LoginParse parse_login(std::span<const std::uint8_t> in);

struct Request {
  std::size_t consumed = 0;
  TargetAddress target;
};
using RequestParse = std::variant<NeedMore, Refusal, Request>;
[[nodiscard]] RequestParse parse_request(std::span<const std::uint8_t> in);

// The method choice: k_no_auth, k_password_auth or k_none_acceptable.
[[nodiscard]] std::vector<std::uint8_t> method_reply(std::uint8_t method);
// The answer to a login: accepted or not (the connection then closes).
[[nodiscard]] std::vector<std::uint8_t> login_reply(bool accepted);
// A client's login message.
void append_login(std::vector<std::uint8_t>& out, const SocksLogin& login);
// A reply to CONNECT; the bound address is reported as 0.0.0.0:0.
[[nodiscard]] std::vector<std::uint8_t> connect_reply(Reply code);

}  // namespace tenvar::companion::socks5
