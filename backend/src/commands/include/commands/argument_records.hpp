#pragma once

// The structured arguments of the tunnel and engine commands, and their
// readers: every field required, no conversions between JSON types.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "decode/decode.hpp"

namespace tenvar::commands {

// Per-host start settings. A start uses only `host` and `mode`; the rest is
// still required so that a malformed call is refused as a whole.
struct VpnSettings {
  std::string host;
  std::string port;
  std::string key;
  bool proxy = false;
  std::string proxyPort;  // NOLINT(readability-identifier-naming): the key as it travels
  std::string mode;
};

// INI settings by settings key.
struct ProxyConfig {
  std::unordered_map<std::string, std::string> settings;
};

struct KxArgs {
  std::string sub;
  std::string hwid;
  std::string device;
  std::string server;
  std::int64_t limitMb = 0;  // NOLINT(readability-identifier-naming)
  std::string listen;
  std::uint16_t port = 0;
};

}  // namespace tenvar::commands

namespace tenvar::decode {

template <>
struct Decoder<commands::VpnSettings> {
  static Result<commands::VpnSettings> read(const json& value);
};

template <>
struct Decoder<commands::ProxyConfig> {
  static Result<commands::ProxyConfig> read(const json& value);
};

template <>
struct Decoder<commands::KxArgs> {
  static Result<commands::KxArgs> read(const json& value);
};

}  // namespace tenvar::decode
