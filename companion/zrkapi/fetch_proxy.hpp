#pragma once

// The proxy the system's HTTP client reaches the SOCKS5 front through: libcurl
// speaks SOCKS5 itself; WinHTTP speaks only to HTTP proxies, so on Windows a
// loopback HTTP bridge for the request's one target stands in front.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "http_fetch.hpp"
#include "http_proxy_bridge.hpp"
#include "platform/result.hpp"

namespace tenvar::companion {

// An answer's error when the partner route could not be set up.
[[nodiscard]] inline std::string partner_route_error(std::string_view why) {
  return "partner route: " + std::string(why);
}

struct FetchProxy {
  ProxyRoute route;                         // what http_fetch is given
  std::unique_ptr<HttpProxyBridge> bridge;  // Windows only

  // Stops what stands between the HTTP client and the front, on the loop.
  void stop() {
    if (bridge) bridge->stop();
  }
};

// For a request to `request_url` through the front on 127.0.0.1:`socks_port`,
// which demands `front_login`; started on `io`. Fails with the request's
// answer error.
[[nodiscard]] Result<FetchProxy> open_fetch_proxy(asio::io_context& io, std::uint16_t socks_port,
                                                  const SocksLogin& front_login,
                                                  std::string_view request_url,
                                                  std::chrono::milliseconds timeout);

}  // namespace tenvar::companion
