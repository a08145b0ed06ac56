#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tenvar::platform {

// The desktop's program that hands a link to the user's default handler, and
// its arguments with the link as one of them, never seen by a shell.
struct LinkOpener {
  std::string_view program;  // a name for find_program
  std::vector<std::string> args;
};

[[nodiscard]] LinkOpener link_opener(const std::string& url);

}  // namespace tenvar::platform
