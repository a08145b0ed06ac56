#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.hpp"

namespace tenvar::config::tools {

// One standard (RFC 7932) Brotli stream at the highest quality with the largest
// window the format allows: the table is built once and read many times.
[[nodiscard]] Result<std::vector<std::uint8_t>> brotli_compress(std::span<const std::uint8_t> data);

}  // namespace tenvar::config::tools
