#pragma once

// Payload totals of the tunnel and the file the application reads them from.

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "platform/result.hpp"

namespace tenvar::companion {

struct TrafficTotals {
  std::atomic<std::uint64_t> up{0};
  std::atomic<std::uint64_t> down{0};
};

// Writes {"bytes_up":N,"bytes_down":M} to `path` through a temporary file in
// the same folder and a rename, so a reader never sees half a file.
[[nodiscard]] Result<void> write_traffic_file(const std::filesystem::path& path, std::uint64_t up,
                                              std::uint64_t down);

}  // namespace tenvar::companion
