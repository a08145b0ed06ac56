/*
 * Returns the end of a crash log, at most k_crash_detail_bytes, as text through decode_lossy, or
 * an empty string when there is no log or it cannot be read.
 */
#include "analytics/crash_detail.hpp"

#include <fstream>
#include <system_error>

#include "platform/text.hpp"

namespace tenvar::analytics {

std::string crash_log_tail(const std::optional<std::filesystem::path>& crash_log) {
  if (!crash_log) return {};
  std::ifstream in(*crash_log, std::ios::binary);
  if (!in) return {};
  std::error_code error;
  std::uintmax_t length = std::filesystem::file_size(*crash_log, error);
  if (error) length = 0;
  // For a file longer than the limit, reading starts that many bytes before its end. When the size
  // is unknown, reading starts at 0 and takes the first bytes instead.
  const std::uintmax_t start = length > k_crash_detail_bytes ? length - k_crash_detail_bytes : 0;
  if (!in.seekg(static_cast<std::streamoff>(start))) return {};
  std::string bytes(k_crash_detail_bytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return {};
  // A short file ends the read early; only the bytes actually read are kept.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return platform::decode_lossy(bytes);
}

}  // namespace tenvar::analytics
