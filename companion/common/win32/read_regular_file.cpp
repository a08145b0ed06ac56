#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "ini_file.hpp"
#include "platform/os_error.hpp"

namespace tenvar::companion {

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  // No FIFOs to block on here; links and folders are refused by their type.
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return fail(platform::os_error_text(ec.value()));
  if (status.type() != std::filesystem::file_type::regular) return fail("not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(platform::last_os_error_text());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tenvar::companion
