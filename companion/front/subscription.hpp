#pragma once

// The partner subscription: one or more "ss://" URIs (SIP002), one a line,
// or the Base64 of such text. Only chacha20-ietf-poly1305 servers are usable.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tenvar::companion {

inline constexpr std::string_view k_subscription_cipher = "chacha20-ietf-poly1305";

struct SubscriptionServer {
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
  std::string password;
  std::string tag;  // percent-decoded "#tag", may be empty
};

// One URI; the error says what is wrong with it.
[[nodiscard]] Result<SubscriptionServer> parse_ss_uri(std::string_view uri);

struct Subscription {
  std::vector<SubscriptionServer> servers;  // in the subscription's order
  std::vector<std::string> refused;         // "line N: reason", one per unusable line
};

// Fails when no line gives a usable server; the error then carries the reasons.
[[nodiscard]] Result<Subscription> parse_subscription(std::string_view text);

// Base64 as subscriptions carry it: standard or URL-safe alphabet, padding
// optional, line breaks ignored.
[[nodiscard]] Result<std::string> decode_loose_base64(std::string_view text);

}  // namespace tenvar::companion
