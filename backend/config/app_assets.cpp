/*
 * Wraps the build-generated entry table in an AppAssets view and looks entries up by path with a
 * binary search. The script-hash queries always return empty spans.
 */
#include "config/app_assets.hpp"

#include <algorithm>
#include <cstddef>

namespace tenvar::config {
namespace generated {
// Written by tools/asset_gen at build time.
extern const AppAssets::Entry k_asset_entries[];
extern const std::size_t k_asset_entry_count;
}  // namespace generated

AppAssets AppAssets::compiled_in() noexcept {
  return AppAssets({generated::k_asset_entries, generated::k_asset_entry_count});
}

AppAssets::AppAssets(std::span<const Entry> entries) noexcept : entries_(entries) {}

std::span<const AppAssets::Entry> AppAssets::entries() const noexcept { return entries_; }

const AppAssets::Entry* AppAssets::find(std::string_view path) const noexcept {
  // lower_bound needs entries_ sorted by path under string_view's <, which compares bytes.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  // lower_bound lands on the first entry not less than path, so a hit also needs equal text. An
  // empty table, or a path past the last entry, gives nullptr.
  return it != entries_.end() && it->path == path ? &*it : nullptr;
}

std::span<const std::string_view> AppAssets::global_script_hashes() const noexcept { return {}; }

std::span<const std::string_view> AppAssets::inline_script_hashes(
    std::string_view /*page*/) const noexcept {
  return {};
}

}  // namespace tenvar::config
