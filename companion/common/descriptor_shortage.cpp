#include "descriptor_shortage.hpp"

#include <cstdint>
#include <mutex>
#include <string>

#include <asio/error.hpp>

#include "diag.hpp"
#include "open_file_limit.hpp"

namespace tenvar::companion {
namespace {

using Clock = std::chrono::steady_clock;

struct Reports {
  std::mutex mutex;
  Clock::time_point next;  // no line before this
  std::uint64_t unreported = 0;
};

Reports& reports() {
  static Reports instance;
  return instance;
}

}  // namespace

bool is_descriptor_shortage(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open ||
         ec == std::errc::too_many_files_open_in_system;
}

void report_descriptor_shortage(std::string_view what, const std::error_code& ec) {
  Reports& r = reports();
  std::uint64_t earlier = 0;
  {
    std::lock_guard lock(r.mutex);
    const auto now = Clock::now();
    if (now < r.next) {
      ++r.unreported;
      return;
    }
    r.next = now + k_shortage_report_interval;
    earlier = r.unreported;
    r.unreported = 0;
  }
  std::string limit;
  if (auto n = open_file_limit()) limit = ", open-file limit " + std::to_string(*n);
  std::string more;
  if (earlier > 0)
    more = "; " + std::to_string(earlier) + " more such failure(s) since the last line";
  diag().warn("{}: {} (out of descriptors{}){}", what, ec.message(), limit, more);
}

}  // namespace tenvar::companion
