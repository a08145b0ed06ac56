#include <cstdio>

#include "config/app_assets.hpp"
#include "config/context_thread.hpp"

int main() {
  auto context = tenvar::config::build_context_on_thread(tenvar::config::AppAssets::compiled_in());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  // The desktop shell (window, tray, page bridge) is not part of this build yet.
  std::fprintf(stderr,
               "Tenvar VPN: the application context is ready; the window is not built yet\n");
  return 0;
}
