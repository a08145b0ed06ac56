/*
 * Keeps a private copy of an asset table and decodes Brotli entries on demand. The constructor
 * packs every path and compressed blob into one byte buffer and rebuilds the entry views over it.
 * get looks a path up through AppAssets::find and then decompresses the hit with
 * brotli_decompress.
 */
#include "config/asset_source.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tenvar::config {

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::string out;
  std::size_t filled = 0;
  const std::uint8_t* next_in = data.data();
  std::size_t available_in = data.size();
  for (;;) {
    // The output buffer grows geometrically each time the decoder has filled all of it: empty
    // becomes 4096 bytes, then 8192, 16384 and so on.
    if (filled == out.size()) out.resize(std::max<std::size_t>(4096, 2 * out.size()));
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + filled;
    std::size_t available_out = out.size() - filled;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out counts the unused tail, so this gives the bytes decoded so far, whether or not
    // the buffer just grew.
    filled = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what the build wrote.
        if (available_in != 0) return std::nullopt;
        out.resize(filled);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input was given at once
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
    return std::nullopt;
  }
}

AssetSource::AssetSource(AppAssets table) {
  std::size_t total = 0;
  for (const auto& e : table.entries()) total += e.path.size() + e.brotli.size();
  // Reserved once so that the views taken below stay valid.
  storage_.reserve(total);
  entries_.reserve(table.entries().size());
  for (const auto& e : table.entries()) {
    std::size_t path_at = storage_.size();
    storage_.insert(storage_.end(), e.path.begin(), e.path.end());
    std::size_t data_at = storage_.size();
    storage_.insert(storage_.end(), e.brotli.begin(), e.brotli.end());
    // entries_ keeps the table's order, so it stays sorted by path as AppAssets::find requires.
    // Its views point into this object's own storage_, which is why copying is deleted.
    entries_.push_back({});
    entries_.back().path = {reinterpret_cast<const char*>(storage_.data() + path_at),
                            e.path.size()};
    entries_.back().brotli = {storage_.data() + data_at, e.brotli.size()};
  }
}

std::optional<std::string> AssetSource::get(std::string_view path) const {
  // A temporary AppAssets over entries_ borrows its binary search without copying any entry.
  const AppAssets::Entry* entry = AppAssets(entries_).find(path);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->brotli);
}

std::unique_ptr<const shell::AssetProvider> make_asset_source(AppAssets table) {
  return std::make_unique<const AssetSource>(table);
}

}  // namespace tenvar::config
