// proxy-client.exe: the tunnel client beside the application.
//   -config <path>    serve the tunnel that the INI file describes
//   -zrkapi <Base64>  perform one service request and print the answer

#include <cstdio>
#include <string_view>

#include "exit_codes.hpp"
#include "tunnel_run.hpp"
#include "zrkapi_run.hpp"

int main(int argc, char** argv) {
  using namespace tenvar::companion;
  if (argc == 3 && std::string_view(argv[1]) == "-config") return run_tunnel(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "-zrkapi") return run_zrkapi(argv[2]);
  std::fputs("usage: proxy-client.exe -config <proxy_config.ini> | -zrkapi <base64 request>\n",
             stderr);
  return k_exit_usage;
}
