/*
 * Decides whether a command may run. A command on the deny list is refused even when it is also
 * allowed, and a command on neither list is refused.
 */
#include "shell/acl.hpp"

#include <algorithm>

namespace tenvar::shell {

std::vector<std::string> builtin_permission_catalogue() {
  return {"core:default", "core:app",       "core:event", "core:image",   "core:menu",
          "core:path",    "core:resources", "core:tray",  "core:webview", "core:window"};
}

bool Authority::allows(std::string_view command) const {
  auto listed = [command](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), command) != list.end();
  };
  if (listed(grants_.denied_commands)) return false;
  return listed(grants_.allowed_commands);
}

}  // namespace tenvar::shell
