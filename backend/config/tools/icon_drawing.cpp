#include "config/tools/icon_drawing.hpp"

#include <cmath>
#include <cstddef>

namespace tenvar::config::tools {
namespace {

// Circumradius as a share of the side: the points keep 1/16 of the side clear
// above and below, the flat sides about 1/8 left and right.
constexpr double k_radius_share = 0.4375;

// A whole number of pixels, so the points end in a one- or two-pixel tip
// rather than a flat run at sizes such as 24.
double radius_for(std::uint32_t size) { return std::floor(k_radius_share * size); }

// A regular hexagon on a point: vertices straight above and below the centre,
// vertical sides at +-sqrt(3)/2 r. Tested on |dx|, |dy| so the drawing is
// exactly symmetric both ways.
bool inside_hexagon(double dx, double dy, double radius) {
  const double half_width = std::sqrt(3.0) / 2.0 * radius;
  const double ax = std::fabs(dx);
  const double ay = std::fabs(dy);
  return ax <= half_width && ay <= radius - ax / std::sqrt(3.0);
}

}  // namespace

std::vector<std::uint8_t> draw_app_icon(std::uint32_t size) {
  std::vector<std::uint8_t> rgba(std::size_t{size} * size * 4);
  const double centre = size / 2.0;
  const double radius = radius_for(size);
  std::size_t at = 0;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      // Sampled at the pixel's centre.
      const bool mark = inside_hexagon(x + 0.5 - centre, y + 0.5 - centre, radius);
      const std::uint8_t* rgb = mark ? k_icon_mark_rgb : k_icon_field_rgb;
      rgba[at++] = rgb[0];
      rgba[at++] = rgb[1];
      rgba[at++] = rgb[2];
      rgba[at++] = 255;
    }
  }
  return rgba;
}

}  // namespace tenvar::config::tools
