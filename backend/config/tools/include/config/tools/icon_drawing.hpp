#pragma once

#include <cstdint>
#include <vector>

namespace tenvar::config::tools {

inline constexpr std::uint8_t k_icon_field_rgb[3] = {5, 61, 200};
inline constexpr std::uint8_t k_icon_mark_rgb[3] = {255, 255, 255};

// The application's icon at `size` x `size` pixels: straight RGBA, rows top to
// bottom, fully opaque. A white hexagon standing on a point, centred on a blue
// field. Pixels are either colour, never a blend, so every size is crisp and
// the design stays two-coloured.
[[nodiscard]] std::vector<std::uint8_t> draw_app_icon(std::uint32_t size);

}  // namespace tenvar::config::tools
