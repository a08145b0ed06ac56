/*
 * Opens the Windows route. WinHTTP speaks only to HTTP proxies, so an HttpProxyBridge for the
 * URL's host and port is started, and its loopback port is named as the route. The bridge gives
 * the front its login itself.
 */
#include "fetch_proxy.hpp"

namespace tenvar::companion {

Result<FetchProxy> open_fetch_proxy(asio::io_context& io, std::uint16_t socks_port,
                                    const SocksLogin& front_login, std::string_view request_url,
                                    std::chrono::milliseconds timeout) {
  auto target = http_proxy::url_target(request_url);
  if (!target) return fail(std::move(target).error());
  auto bridge = HttpProxyBridge::listen(io, socks_port, front_login, std::move(*target), timeout);
  if (!bridge) return fail(partner_route_error(bridge.error()));
  (*bridge)->start();
  FetchProxy proxy;
  proxy.route.url = "http://127.0.0.1:" + std::to_string((*bridge)->port());
  proxy.bridge = std::move(*bridge);
  return proxy;
}

}  // namespace tenvar::companion
