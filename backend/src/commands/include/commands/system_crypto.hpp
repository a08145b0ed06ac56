#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tenvar::commands {

using Sha1Digest = std::array<std::uint8_t, 20>;

// The system's SHA-1 (OpenSSL on Linux, BCrypt on Windows); nullopt when it
// cannot be computed. `system_random` (device_identity.hpp) sits beside it.
[[nodiscard]] std::optional<Sha1Digest> sha1_digest(std::string_view bytes);

}  // namespace tenvar::commands
