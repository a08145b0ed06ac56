#pragma once

// Helpers for the C++ files the build generates from data.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tenvar::config::tools {

// "{0x1b, 0x2f, ...}" over several lines, ready to follow "= ".
[[nodiscard]] std::string byte_array_initializer(std::span<const std::uint8_t> bytes);

// Writes through a temporary file, so a failed run leaves no half-written source behind.
[[nodiscard]] Result<void> write_generated_file(const std::filesystem::path& file,
                                                std::string_view content);

}  // namespace tenvar::config::tools
