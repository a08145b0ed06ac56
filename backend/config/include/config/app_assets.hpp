#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tenvar::config {

// The compiled-in asset table: a small value that refers to read-only data and owns none of it,
// so moving it copies no file content.
class AppAssets {
 public:
  struct Entry {
    std::string_view path;
    std::span<const std::uint8_t> brotli;
  };

  // The table the build bundled from src/.
  [[nodiscard]] static AppAssets compiled_in() noexcept;

  explicit AppAssets(std::span<const Entry> entries) noexcept;  // entries sorted by path

  [[nodiscard]] std::span<const Entry> entries() const noexcept;
  [[nodiscard]] const Entry* find(std::string_view path) const noexcept;  // exact match or nullptr

  // No content-security policy is configured, so the hash lists one would use stay empty.
  [[nodiscard]] std::span<const std::string_view> global_script_hashes() const noexcept;
  [[nodiscard]] std::span<const std::string_view> inline_script_hashes(
      std::string_view page) const noexcept;

 private:
  std::span<const Entry> entries_;
};

}  // namespace tenvar::config
