// proxy-client.exe: the tunnel client beside the application.
//   -config <path>    serve the tunnel that the INI file describes
//   -zrkapi <Base64>  perform one service request and print the answer

#include <cstdio>
#include <string>
#include <string_view>

#include "exit_codes.hpp"
#include "ini_file.hpp"
#include "kx_options.hpp"
#include "open_file_limit.hpp"
#include "parent_watch.hpp"
#include "tunnel_run.hpp"
#include "zrkapi_run.hpp"

int main(int argc, char** argv) {
  using namespace tenvar::companion;
  end_with_application();
  raise_open_file_limit();
  if (argc == 3 && std::string_view(argv[1]) == "-config") {
    // Only a regular file is a config: a folder is no INI, and a FIFO would
    // block the start for ever.
    auto text = read_regular_file(argv[2]);
    if (!text) {
      std::fprintf(stderr, "proxy-client: cannot read config %s: %s\n", argv[2],
                   text.error().c_str());
      return k_exit_config_unreadable;
    }
    return run_tunnel(argv[2], *text);
  }
  if (argc == 3 && std::string_view(argv[1]) == "-zrkapi") {
    std::string request(argv[2]);
    scrub_argument(argv[2]);  // the request carries the caller's tokens
    return run_zrkapi(request);
  }
  std::fputs("usage: proxy-client.exe -config <proxy_config.ini> | -zrkapi <base64 request>\n",
             stderr);
  return k_exit_usage;
}
