#include <nlohmann/json.hpp>

#include "platform/file.hpp"
#include "traffic_file.hpp"

namespace tenvar::companion {

// The platform's replace-by-rename copes with a reader holding the old file
// open, which a plain rename on Windows does not.
Result<void> write_traffic_file(const std::filesystem::path& path, std::uint64_t up,
                                std::uint64_t down) {
  nlohmann::ordered_json json{{"bytes_up", up}, {"bytes_down", down}};
  auto written = platform::write_private_file(path, json.dump());
  if (!written) return fail("cannot write " + path.string() + ": " + written.error());
  return Ok{};
}

}  // namespace tenvar::companion
