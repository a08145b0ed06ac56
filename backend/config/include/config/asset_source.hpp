#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_assets.hpp"
#include "shell/context.hpp"

namespace tenvar::config {

// Serves the page from a private copy of an asset table, decompressing the
// entry on every request: the table stays small and nothing decoded is kept.
class AssetSource final : public shell::AssetProvider {
 public:
  explicit AssetSource(AppAssets table);
  AssetSource(const AssetSource&) = delete;
  AssetSource& operator=(const AssetSource&) = delete;

  // Unknown paths and entries that do not decode as Brotli give nothing.
  [[nodiscard]] std::optional<std::string> get(std::string_view path) const override;

 private:
  std::vector<std::uint8_t> storage_;      // every path and compressed entry, back to back
  std::vector<AppAssets::Entry> entries_;  // views into storage_
};

[[nodiscard]] std::unique_ptr<const shell::AssetProvider> make_asset_source(AppAssets table);

// The decoded bytes of one complete Brotli stream, or nothing if the data is not one.
[[nodiscard]] std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data);

}  // namespace tenvar::config
