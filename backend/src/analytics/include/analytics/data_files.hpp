#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tenvar::analytics {

inline constexpr std::string_view k_ctx_file = "tv_analytics_ctx.json";
inline constexpr std::string_view k_session_file = "tv_analytics_session.json";

// The whole file as text; nullopt when it cannot be read or is not UTF-8.
[[nodiscard]] std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// Replaces the file with `text` through a sibling written first and renamed
// over it, so a run killed mid-write leaves the old record or the new one.
// Errors are ignored: the analytics files are best effort.
void replace_file(const std::filesystem::path& path, std::string_view text);

void remove_file(const std::filesystem::path& path);

// Parses JSON that must not repeat a key inside any object; nullopt otherwise
// or when malformed.
[[nodiscard]] std::optional<nlohmann::json> parse_strict_json(std::string_view text);

// Unix seconds of the system clock, sub-second part dropped.
[[nodiscard]] std::int64_t unix_now();

}  // namespace tenvar::analytics
