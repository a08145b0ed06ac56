#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.hpp"

namespace tenvar::config::tools {

// A PNG file of straight 8-bit RGBA pixels, rows top to bottom.
[[nodiscard]] Result<std::vector<std::uint8_t>> png_encode_rgba(std::span<const std::uint8_t> rgba,
                                                                std::uint32_t width,
                                                                std::uint32_t height);

}  // namespace tenvar::config::tools
