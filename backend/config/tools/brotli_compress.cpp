/*
 * Compresses a whole buffer in one call to the Brotli encoder.
 */
#include "config/tools/brotli_compress.hpp"

#include <brotli/encode.h>

#include <string>

namespace tenvar::config::tools {

Result<std::vector<std::uint8_t>> brotli_compress(std::span<const std::uint8_t> data) {
  // This is the worst-case output size. The encoder reports 0 when the input is too large to
  // bound, hence the failure below.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) return fail(std::string("input too large for Brotli"));
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC,
                             data.size(), data.data(), &size, out.data()))
    return fail(std::string("Brotli compression failed"));
  // size now holds the bytes actually written, so the worst-case buffer is trimmed to them.
  out.resize(size);
  return out;
}

}  // namespace tenvar::config::tools
