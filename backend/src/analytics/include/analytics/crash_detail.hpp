#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tenvar::analytics {

inline constexpr std::uintmax_t k_crash_detail_bytes = 1500;

// The last 1,500 bytes of the child's standard-error file as UTF-8 text,
// invalid sequences replaced; empty when there is no file or it cannot be read.
[[nodiscard]] std::string crash_log_tail(const std::optional<std::filesystem::path>& crash_log);

}  // namespace tenvar::analytics
