/*
 * Packs PNG images into a Windows .ico container: a 6-byte header, one 16-byte directory entry per
 * image, then the PNG data back to back in the same order. All integers are written little-endian
 * through put16 and put32.
 */
#include "config/tools/ico_file.hpp"

#include <limits>
#include <string>

namespace tenvar::config::tools {
namespace {

void put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

}  // namespace

Result<std::vector<std::uint8_t>> ico_file(std::span<const IcoImage> images) {
  constexpr std::size_t k_header = 6;
  constexpr std::size_t k_dir_entry = 16;
  // The image count field is 16 bits wide, hence the upper bound.
  if (images.empty() || images.size() > 0xffff)
    return fail(std::string("an icon file holds 1 to 65535 images"));

  std::size_t total = k_header + k_dir_entry * images.size();
  for (const auto& image : images) {
    if (image.size == 0 || image.size > 256)
      return fail("an icon image of " + std::to_string(image.size) + " pixels");
    total += image.png.size();
  }
  // Directory sizes and offsets are 32-bit, so the whole file must fit in that range. Once it
  // does, none of the casts below can wrap.
  if (total > std::numeric_limits<std::uint32_t>::max())
    return fail(std::string("icon file too large"));

  std::vector<std::uint8_t> out;
  out.reserve(total);
  put16(out, 0);  // reserved
  put16(out, 1);  // type: icon
  put16(out, static_cast<std::uint32_t>(images.size()));
  // The first image starts right after the directory. With two images it starts at 6 + 2 * 16 =
  // 38, and the second starts at 38 plus the first PNG's size.
  auto offset = static_cast<std::uint32_t>(k_header + k_dir_entry * images.size());
  for (const auto& image : images) {
    const auto side = static_cast<std::uint8_t>(image.size == 256 ? 0 : image.size);  // 0 is 256
    out.push_back(side);                                                              // width
    out.push_back(side);                                                              // height
    out.push_back(0);  // palette size: none
    out.push_back(0);  // reserved
    put16(out, 1);     // colour planes
    put16(out, 32);    // bits per pixel
    put32(out, static_cast<std::uint32_t>(image.png.size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(image.png.size());
  }
  for (const auto& image : images) out.insert(out.end(), image.png.begin(), image.png.end());
  return out;
}

}  // namespace tenvar::config::tools
