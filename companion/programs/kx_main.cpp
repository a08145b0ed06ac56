// Kx.exe, the engine: a SOCKS5 service over the partner subscription.
//   -sub <subscription> -hwid <id> -device <name> -name <server>
//   -limit <MB> -listen <address> -port <port>

#include <cstdio>
#include <span>

#include "exit_codes.hpp"
#include "kx_options.hpp"
#include "kx_run.hpp"
#include "open_file_limit.hpp"
#include "parent_watch.hpp"

int main(int argc, char** argv) {
  using namespace tenvar::companion;
  end_with_application();
  raise_open_file_limit();
  auto options = parse_kx_options(std::span<const char* const>(argv + 1, argv + argc));
  scrub_kx_secrets(argc, argv);  // the options hold copies
  if (!options) {
    std::fprintf(stderr,
                 "Kx: %s\nusage: Kx.exe [-sub S] [-hwid H] [-device D] [-name N] "
                 "[-limit MB] [-listen ADDRESS] [-port PORT]\n",
                 options.error().c_str());
    return k_exit_usage;
  }
  return run_kx(*options);
}
