/*
 * Recognises errors meaning that the process or the whole system ran out of file descriptors. It
 * reports them through the shared per-cause rate limit: at most one warning per interval, carrying
 * the count of failures it stands for.
 */
#include "descriptor_shortage.hpp"

#include <string>

#include <asio/error.hpp>

#include "counted_report.hpp"
#include "diag.hpp"
#include "open_file_limit.hpp"

namespace tenvar::companion {

bool is_descriptor_shortage(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open ||
         ec == std::errc::too_many_files_open_in_system;
}

void report_descriptor_shortage(std::string_view what, const std::error_code& ec) {
  // One cause, whatever ran short: every part waits for the same descriptors.
  auto earlier = report_due("out of descriptors", spdlog::level::warn);
  if (!earlier) return;
  std::string limit;
  // The open-file limit is added to the line only when open_file_limit yields a value.
  if (auto n = open_file_limit()) limit = ", open-file limit " + std::to_string(*n);
  diag().warn("{}: {} (out of descriptors{}){}", what, ec.message(), limit, more_such(*earlier));
}

}  // namespace tenvar::companion
