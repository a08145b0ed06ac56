/*
 * Checks the application icon: the drawing function at every size, the built-in 32-pixel window
 * icon, the PNG encoder, and the committed bundle icons, PNG files and a six-image ICO, against
 * fresh drawings. Images are decoded with libpng's simplified API and always read back as 8-bit
 * RGBA. DecodedPng also records whether the file itself stored RGBA. expect_hexagon_on_blue checks
 * a buffer against the design using only row runs of white pixels, so any size can be judged by
 * the same rules. ICO headers are read with small little-endian helpers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/app_icon.hpp"
#include "config/tools/icon_drawing.hpp"
#include "config/tools/png_encode.hpp"

namespace tenvar::config {
namespace {

namespace fs = std::filesystem;
using Pixels = std::vector<std::uint8_t>;
using Rgb = std::array<std::uint8_t, 3>;

constexpr Rgb k_white = {255, 255, 255};
constexpr Rgb k_blue = {5, 61, 200};

// The icon folder comes from a path the build defines.
const fs::path k_icons = BUNDLE_ICON_DIR;

std::vector<std::uint8_t> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // EXPECT rather than ASSERT, since this helper returns a value; a missing file gives an empty
  // buffer that the decoder then rejects.
  EXPECT_TRUE(in) << file;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool stored_as_rgba = false;  // 8 bits per channel, with alpha: 32 bits per pixel
  Pixels rgba;
};

std::optional<DecodedPng> decode_png(const std::uint8_t* data, std::size_t size) {
  png_image image;
  // The simplified API needs the whole struct zeroed with only the version set before the first
  // read.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) return std::nullopt;
  DecodedPng out;
  out.width = image.width;
  out.height = image.height;
  // The stored format must be read before the next line overwrites it with the format wanted in
  // memory.
  out.stored_as_rgba = image.format == PNG_FORMAT_RGBA;
  image.format = PNG_FORMAT_RGBA;
  // With the format now RGBA, the size is width × height × 4 bytes.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, and no background or colour map is needed for
  // RGBA output.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

Rgb rgb_at(const Pixels& rgba, std::uint32_t side, std::uint32_t x, std::uint32_t y) {
  // Row-major RGBA: for side 32, pixel (3, 2) starts at (2 × 32 + 3) × 4 = 268.
  const std::size_t at = (std::size_t{y} * side + x) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2]};
}

bool white_at(const Pixels& rgba, std::uint32_t side, std::uint32_t x, std::uint32_t y) {
  return rgb_at(rgba, side, x, y) == k_white;
}

// Checks the drawing's design at one size: two opaque colours, a centred white
// hexagon on a point with vertical sides, mirror-symmetric, with a margin.
void expect_hexagon_on_blue(const Pixels& rgba, std::uint32_t side) {
  ASSERT_EQ(rgba.size(), std::size_t{side} * side * 4);
  std::set<Rgb> colours;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    // Every pixel must be fully opaque, and exactly the two design colours may appear.
    ASSERT_EQ(rgba[i + 3], 255) << "pixel " << i / 4;
    colours.insert({rgba[i], rgba[i + 1], rgba[i + 2]});
  }
  EXPECT_EQ(colours, (std::set<Rgb>{k_white, k_blue}));

  const std::uint32_t last = side - 1;
  EXPECT_TRUE(white_at(rgba, side, side / 2, side / 2));
  for (auto [x, y] : {std::pair{0u, 0u}, {last, 0u}, {0u, last}, {last, last}})
    EXPECT_EQ(rgb_at(rgba, side, x, y), k_blue) << x << "," << y;
  // ASSERT stops at the first asymmetric pixel instead of reporting every mirrored pair.
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) {
      ASSERT_EQ(rgb_at(rgba, side, x, y), rgb_at(rgba, side, last - x, y)) << x << "," << y;
      ASSERT_EQ(rgb_at(rgba, side, x, y), rgb_at(rgba, side, x, last - y)) << x << "," << y;
    }

  // Row by row: each row's white is one centred run; its width grows from a
  // point at the top, holds while the sides are vertical, then shrinks.
  std::vector<std::uint32_t> widths;
  for (std::uint32_t y = 0; y < side; ++y) {
    // first = side marks that no white pixel has been seen yet in the row.
    std::uint32_t first = side, count = 0;
    for (std::uint32_t x = 0; x < side; ++x) {
      if (!white_at(rgba, side, x, y)) continue;
      if (first == side) first = x;
      ++count;
    }
    // Rows without white are left out, so widths holds only the hexagon's rows, from top point to
    // bottom point.
    if (count == 0) continue;
    // With first white at x = first, a full run ends at side − 1 − first, so only a gapless
    // centred run gives first × 2 + count = side; for side 32, a 10-pixel run must start at 11.
    EXPECT_EQ(first * 2 + count, side) << "row " << y << " is not one centred run";
    widths.push_back(count);
  }
  ASSERT_FALSE(widths.empty());
  const auto tall = static_cast<double>(widths.size());
  const std::uint32_t widest = *std::max_element(widths.begin(), widths.end());
  // The hexagon must fill at least 80% of the height and leave at least one empty row at top and
  // bottom.
  EXPECT_GE(tall, 0.8 * side);
  EXPECT_LE(tall, side - 2.0) << "no margin above and below";
  EXPECT_LE(widths.front(), 2u) << "the top is not a point";
  // A regular hexagon on its point is √3/2 ≈ 0.866 as wide as it is tall, within two pixels; for
  // 200 rows the widest row must be about 173 ± 2.
  EXPECT_NEAR(widest / tall, std::sqrt(3.0) / 2.0, 2.0 / tall) << "not a regular hexagon";
  std::size_t full_rows = 0;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (widths[i] == widest) ++full_rows;
    // Widths may not shrink through the first half; the symmetry check already covers the second.
    if (i > 0 && i <= widths.size() / 2) {
      EXPECT_GE(widths[i], widths[i - 1]) << "row " << i;
    }
  }
  // The vertical sides span half the height of a hexagon on its point.
  EXPECT_NEAR(static_cast<double>(full_rows), tall / 2.0, 2.0);
}

TEST(AppIcon, IsTheDrawing) {
  for (std::uint32_t side : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) {
    SCOPED_TRACE(side);
    expect_hexagon_on_blue(tools::draw_app_icon(side), side);
  }
}

TEST(AppIcon, TheWindowIconIsThe32PixelDrawingInReadOnlyData) {
  shell::Icon icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  Pixels pixels(icon.rgba.begin(), icon.rgba.end());
  EXPECT_EQ(pixels, tools::draw_app_icon(32));
  expect_hexagon_on_blue(pixels, 32);
  // Borrowed, not built per call.
  EXPECT_EQ(default_window_icon().rgba.data(), icon.rgba.data());
}

TEST(AppIcon, PngEncodingIsLossless) {
  Pixels drawing = tools::draw_app_icon(24);
  // The encoder returns the PNG bytes or an error text.
  auto png = tools::png_encode_rgba(drawing, 24, 24);
  ASSERT_TRUE(png) << png.error();
  auto decoded = decode_png(png->data(), png->size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 24u);
  EXPECT_TRUE(decoded->stored_as_rgba);
  EXPECT_EQ(decoded->rgba, drawing);

  // A height that disagrees with the buffer's length (24 × 24 × 4 bytes, not 24 × 25 × 4) must be
  // refused.
  EXPECT_FALSE(tools::png_encode_rgba(drawing, 24, 25));
}

// The committed icons must be what the drawing gives today; after a change to
// it, rebuild them with the tenvar_bundle_icons target.
TEST(BundleIcons, ThePngFilesAreTheDrawing) {
  // The @2x file holds the 256-pixel drawing.
  for (auto [name, side] :
       {std::pair{"32x32.png", 32u}, {"128x128.png", 128u}, {"128x128@2x.png", 256u}}) {
    SCOPED_TRACE(name);
    std::vector<std::uint8_t> file = read_bytes(k_icons / name);
    auto png = decode_png(file.data(), file.size());
    ASSERT_TRUE(png) << "not a PNG file";
    EXPECT_EQ(png->width, side);
    EXPECT_EQ(png->height, side);
    EXPECT_TRUE(png->stored_as_rgba);
    // Comparing inside EXPECT_TRUE reports only the hint, not the pixel buffers.
    EXPECT_TRUE(png->rgba == tools::draw_app_icon(side))
        << "stale: run the tenvar_bundle_icons target";
  }
}

// Little-endian 16-bit read; le32 below joins two of them into a 32-bit value.
std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | static_cast<std::uint32_t>(b[at + 1]) << 8;
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

TEST(BundleIcons, TheIconFileHoldsSixPngDrawingsInOrder) {
  const std::vector<std::uint8_t> ico = read_bytes(k_icons / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  // ICO header: a reserved zero, type 1 for icons, then the image count.
  EXPECT_EQ(le16(ico, 0), 0u);
  EXPECT_EQ(le16(ico, 2), 1u) << "not an icon file";
  const std::uint32_t count = le16(ico, 4);
  ASSERT_EQ(count, 6u);
  // Each image has a 16-byte directory entry right after the 6-byte header.
  ASSERT_GE(ico.size(), 6u + 16u * count);

  std::vector<std::uint32_t> sides;
  std::size_t expected_offset = 6 + 16 * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * std::size_t{i};
    // A width byte of 0 stands for 256 pixels.
    const std::uint32_t side = ico[entry] == 0 ? 256 : ico[entry];
    SCOPED_TRACE(side);
    sides.push_back(side);
    EXPECT_EQ(ico[entry + 1], ico[entry]) << "not square";
    EXPECT_EQ(ico[entry + 2], 0) << "palette";
    EXPECT_EQ(le16(ico, entry + 4), 1u) << "planes";
    EXPECT_EQ(le16(ico, entry + 6), 32u) << "bits per pixel";
    const std::uint32_t size = le32(ico, entry + 8);
    const std::uint32_t offset = le32(ico, entry + 12);
    // Images must follow the directory back to back in entry order, with no gaps.
    EXPECT_EQ(offset, expected_offset) << "images are not laid out back to back";
    // Bounds are checked before decoding so a bad entry cannot read past the file.
    ASSERT_LE(std::size_t{offset} + size, ico.size());
    expected_offset = std::size_t{offset} + size;

    auto png = decode_png(ico.data() + offset, size);
    ASSERT_TRUE(png) << "image is not a PNG";
    EXPECT_EQ(png->width, side);
    EXPECT_TRUE(png->stored_as_rgba);
    EXPECT_TRUE(png->rgba == tools::draw_app_icon(side))
        << "stale: run the tenvar_bundle_icons target";
  }
  // The last image must end exactly at the end of the file.
  EXPECT_EQ(expected_offset, ico.size());
  // The 32-pixel image comes first, then the rest in rising size.
  EXPECT_THAT(sides, ::testing::ElementsAre(32u, 16u, 24u, 48u, 64u, 256u));
}

}  // namespace
}  // namespace tenvar::config
