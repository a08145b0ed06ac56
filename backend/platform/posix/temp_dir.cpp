#include "platform/temp_dir.hpp"

#include <cstdlib>

namespace tenvar::platform {

std::filesystem::path temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

}  // namespace tenvar::platform
