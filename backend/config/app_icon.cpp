#include "config/app_icon.hpp"

#include <cstddef>
#include <cstdint>

namespace tenvar::config {
namespace generated {
// Written by tools/icon_gen at build time.
extern const std::uint32_t k_window_icon_side;
extern const std::uint8_t k_window_icon_rgba[];
}  // namespace generated

shell::Icon default_window_icon() noexcept {
  const std::uint32_t side = generated::k_window_icon_side;
  return {{generated::k_window_icon_rgba, std::size_t{side} * side * 4}, side, side};
}

}  // namespace tenvar::config
