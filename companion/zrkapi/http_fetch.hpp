#pragma once

// One HTTP(S) request, optionally through a loopback proxy: libcurl on Linux
// (posix/http_fetch.cpp, any proxy URL libcurl takes), WinHTTP on Windows
// (win32/http_fetch.cpp, an HTTP proxy "http://host:port" only).

#include <optional>
#include <string>

#include "socks_login.hpp"
#include "zrkapi_request.hpp"

namespace tenvar::companion {

// The loopback proxy a request goes through, and the login it demands.
struct ProxyRoute {
  std::string url;
  std::optional<SocksLogin> login;
};

// status 0 and the error text when no answer came; TLS is verified as usual.
[[nodiscard]] RawAnswer http_fetch(const ApiRequest& request,
                                   const std::optional<ProxyRoute>& proxy);

}  // namespace tenvar::companion
