#pragma once

// One HTTP(S) request, optionally through a SOCKS5 proxy: libcurl on Linux
// (http_fetch.cpp), WinHTTP on Windows (http_fetch_winhttp.cpp, no SOCKS5).

#include <optional>
#include <string>

#include "zrkapi_request.hpp"

namespace tenvar::companion {

// status 0 and the error text when no answer came; TLS is verified as usual.
[[nodiscard]] RawAnswer http_fetch(const ApiRequest& request,
                                   const std::optional<std::string>& socks_proxy);

}  // namespace tenvar::companion
