#pragma once

// Kx.exe's command line: -sub -hwid -device -name -limit -listen -port, each
// option followed by its value, every one optional.

#include <cstdint>
#include <span>
#include <string>

#include "platform/result.hpp"

namespace tenvar::companion {

struct KxOptions {
  std::string sub;
  std::string hwid;
  std::string device;
  std::string name;
  std::int64_t limit_mb = 0;  // 0 or less: no limit
  std::string listen = "127.0.0.1";
  std::uint16_t port = 10808;
};

// "-limit" values past what the counters can hold are clamped to the largest
// limit, not wrapped: a huge limit still means "nearly no limit".
[[nodiscard]] Result<KxOptions> parse_kx_options(std::span<const char* const> args);

// Overwrites one argument in the program's own argument memory once it has
// been read, so that a secret on the command line (a subscription, a device
// id, a request with its tokens) stops showing in the process list that every
// local user can read.
void scrub_argument(char* argument);

// Kx.exe's secrets: the values of -sub and -hwid.
void scrub_kx_secrets(int argc, char** argv);

}  // namespace tenvar::companion
