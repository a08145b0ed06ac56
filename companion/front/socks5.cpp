/*
 * Parses and builds SOCKS5 messages over a span holding whatever bytes have arrived so far. Each
 * parser answers NeedMore until the whole message is there, a Refusal with a reason and possibly
 * the reply code to send, or the message with the count of bytes it used, so the caller can drop
 * those and parse the next message from the rest. The builders return the fixed-layout replies and
 * the client's login message.
 */
#include "socks5.hpp"

#include <algorithm>
#include <array>

namespace tenvar::companion::socks5 {

// Layout: version 5, a method count, then that many method bytes; with 3 methods the greeting uses
// 5 bytes.
GreetingParse parse_greeting(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return NeedMore{};
  if (in[0] != 5)
    return Refusal{"not a SOCKS5 greeting (version " + std::to_string(in[0]) + ")", std::nullopt};
  std::size_t methods = in[1];
  // A count of zero is refused before waiting for any method bytes.
  if (methods == 0) return Refusal{"SOCKS5 greeting offers no method", std::nullopt};
  if (in.size() < 2 + methods) return NeedMore{};
  auto offered = in.subspan(2, methods);
  auto offers = [&](std::uint8_t method) {
    return std::find(offered.begin(), offered.end(), method) != offered.end();
  };
  return Greeting{2 + methods, offers(k_no_auth), offers(k_password_auth)};
}

// Layout: version 1, name length and name, password length and password. With a 4-byte name the
// password length sits at index 6, and a 3-byte password makes 10 bytes in all.
LoginParse parse_login(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return NeedMore{};
  if (in[0] != 1)
    return Refusal{"not a SOCKS5 login (version " + std::to_string(in[0]) + ")", std::nullopt};
  const std::size_t user_size = in[1];
  if (in.size() < 2 + user_size + 1) return NeedMore{};
  const std::size_t password_size = in[2 + user_size];
  const std::size_t size = 3 + user_size + password_size;
  if (in.size() < size) return NeedMore{};
  // Empty fields are refused only once the whole message has arrived.
  if (user_size == 0 || password_size == 0)
    return Refusal{"SOCKS5 login with an empty name or password", std::nullopt};
  auto text = [&](std::size_t at, std::size_t n) {
    return std::string(in.begin() + static_cast<std::ptrdiff_t>(at),
                       in.begin() + static_cast<std::ptrdiff_t>(at + n));
  };
  return Login{size, SocksLogin{text(2, user_size), text(3 + user_size, password_size)}};
}

// Layout: version, command, reserved byte, address type, address, then a big-endian port.
RequestParse parse_request(std::span<const std::uint8_t> in) {
  if (in.size() < 4) return NeedMore{};
  if (in[0] != 5)
    return Refusal{"not a SOCKS5 request (version " + std::to_string(in[0]) + ")",
                   Reply::general_failure};
  // Checked as version, reserved byte, command; the first failure picks the reply code.
  if (in[2] != 0)
    return Refusal{"SOCKS5 request with a non-zero reserved byte", Reply::general_failure};
  if (in[1] != 1)
    return Refusal{"SOCKS5 command " + std::to_string(in[1]) + " is not supported",
                   Reply::command_not_supported};
  TargetAddress target;
  std::size_t at = 4;
  // Address type 1 is IPv4 (10 bytes in all), 4 is IPv6 (22 bytes) and 3 is a length-prefixed
  // domain name.
  switch (in[3]) {
    case 1: {
      if (in.size() < at + 4 + 2) return NeedMore{};
      std::array<unsigned char, 4> bytes{};
      std::copy_n(in.begin() + 4, 4, bytes.begin());
      target.host = asio::ip::address(asio::ip::address_v4(bytes));
      at += 4;
      break;
    }
    case 4: {
      if (in.size() < at + 16 + 2) return NeedMore{};
      std::array<unsigned char, 16> bytes{};
      std::copy_n(in.begin() + 4, 16, bytes.begin());
      target.host = asio::ip::address(asio::ip::address_v6(bytes));
      at += 16;
      break;
    }
    // A domain of 11 characters makes the request 5 + 11 + 2 = 18 bytes.
    case 3: {
      if (in.size() < 5) return NeedMore{};
      std::size_t length = in[4];
      if (length == 0)
        return Refusal{"SOCKS5 request with an empty domain name", Reply::general_failure};
      if (in.size() < 5 + length + 2) return NeedMore{};
      std::string name(in.begin() + 5, in.begin() + 5 + static_cast<std::ptrdiff_t>(length));
      if (name.find('\0') != std::string::npos)
        return Refusal{"SOCKS5 domain name contains a NUL byte", Reply::general_failure};
      target.host = std::move(name);
      at = 5 + length;
      break;
    }
    default:
      return Refusal{"SOCKS5 address type " + std::to_string(in[3]) + " is not supported",
                     Reply::address_type_not_supported};
  }
  // The bytes 0x01 0xBB give port 443.
  target.port = static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
  if (target.port == 0) return Refusal{"SOCKS5 request for port 0", Reply::general_failure};
  return Request{at + 2, std::move(target)};
}

std::vector<std::uint8_t> method_reply(std::uint8_t method) { return {5, method}; }

std::vector<std::uint8_t> login_reply(bool accepted) {
  // Status 0 accepts; 1 refuses.
  return {1, static_cast<std::uint8_t>(accepted ? 0 : 1)};
}

void append_login(std::vector<std::uint8_t>& out, const SocksLogin& login) {
  out.push_back(1);
  out.push_back(static_cast<std::uint8_t>(login.user.size()));
  out.insert(out.end(), login.user.begin(), login.user.end());
  out.push_back(static_cast<std::uint8_t>(login.password.size()));
  out.insert(out.end(), login.password.begin(), login.password.end());
}

std::vector<std::uint8_t> connect_reply(Reply code) {
  // Address type 1 with four zero bytes and a zero port, 10 bytes in all.
  return {5, static_cast<std::uint8_t>(code), 0, 1, 0, 0, 0, 0, 0, 0};
}

}  // namespace tenvar::companion::socks5
