#pragma once

#include <string>

namespace tenvar::shell {

// The script the shell injects into every page before the page's own scripts:
// it defines the frozen global namespace whose `core.invoke(name, args)` the
// page uses to call application commands.
[[nodiscard]] std::string global_api_script();

}  // namespace tenvar::shell
