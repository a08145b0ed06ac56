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

[[nodiscard]] Result<KxOptions> parse_kx_options(std::span<const char* const> args);

}  // namespace tenvar::companion
