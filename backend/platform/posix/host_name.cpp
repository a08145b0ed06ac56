/*
 * The machine's host name from gethostname, or nullopt when that call fails.
 */
#include "platform/host_name.hpp"

#include <limits.h>
#include <unistd.h>

#include <array>

namespace tenvar::platform {

std::optional<std::string> host_name() {
  // HOST_NAME_MAX leaves out the terminator, hence the extra byte.
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (::gethostname(buffer.data(), buffer.size()) != 0) return std::nullopt;
  buffer.back() = '\0';  // truncation leaves no terminator
  return std::string(buffer.data());
}

}  // namespace tenvar::platform
