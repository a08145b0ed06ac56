/*
 * Encodes a tightly packed 8-bit RGBA buffer into PNG bytes in memory with libpng's simplified
 * write API, calling it once to measure and once to write.
 */
#include "config/tools/png_encode.hpp"

#include <png.h>

#include <cstring>
#include <string>

namespace tenvar::config::tools {

Result<std::vector<std::uint8_t>> png_encode_rgba(std::span<const std::uint8_t> rgba,
                                                  std::uint32_t width, std::uint32_t height) {
  // The std::size_t operand widens the product before overflow; a 2 by 3 image needs 24 bytes.
  if (rgba.size() != std::size_t{width} * height * 4)
    return fail(std::string("pixel data does not match the image size"));
  png_image image;
  // libpng's simplified API expects the structure zeroed, its opaque pointer included.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;

  // The first call only measures; the second writes.
  png_alloc_size_t size = 0;
  // Row stride 0 means rows are packed at width times 4 bytes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr))
    return fail(std::string("libpng: ") + image.message);
  std::vector<std::uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr))
    return fail(std::string("libpng: ") + image.message);
  // Trims to the size the write reports.
  png.resize(size);
  return png;
}

}  // namespace tenvar::config::tools
