/*
 * Builds the POSIX route: libcurl talks SOCKS5 to the front itself, so the URL and timeout go
 * unused and no bridge is opened.
 */
#include "fetch_proxy.hpp"

namespace tenvar::companion {

Result<FetchProxy> open_fetch_proxy(asio::io_context&, std::uint16_t socks_port,
                                    const SocksLogin& front_login, std::string_view,
                                    std::chrono::milliseconds) {
  FetchProxy proxy;
  proxy.route.url = "socks5h://127.0.0.1:" + std::to_string(socks_port);
  proxy.route.login = front_login;
  return proxy;
}

}  // namespace tenvar::companion
