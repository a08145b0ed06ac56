#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.hpp"

namespace tenvar::config::tools {

struct IcoImage {
  std::uint32_t size = 0;         // square, 1 to 256 pixels
  std::vector<std::uint8_t> png;  // 32 bits per pixel
};

// An .ico file whose directory lists the images in the given order, each
// stored as its PNG file.
[[nodiscard]] Result<std::vector<std::uint8_t>> ico_file(std::span<const IcoImage> images);

}  // namespace tenvar::config::tools
