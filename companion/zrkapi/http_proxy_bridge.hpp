#pragma once

// A loopback HTTP proxy in front of the SOCKS5 front, for HTTP clients that
// speak only to HTTP proxies (WinHTTP): CONNECT tunnels, and plain http
// requests in absolute form, each reached through one SOCKS5 CONNECT. It
// serves one target only: any local user can reach a loopback port.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <asio/io_context.hpp>

#include "platform/result.hpp"
#include "socks_login.hpp"

namespace tenvar::companion {

namespace http_proxy {

// A request head is never larger; a longer one is refused.
inline constexpr std::size_t k_max_head = 16 * 1024;

struct NeedMore {};
struct Malformed {
  std::string reason;
};
struct ProxyRequest {
  std::size_t consumed = 0;  // the head's bytes, the blank line included
  bool tunnel = false;       // CONNECT: relay both ways once connected
  std::string host;          // a name, an IPv4 literal or an IPv6 literal without brackets
  std::uint16_t port = 0;
  // Absolute form only: the head to send on, in origin form.
  std::string origin_head;
};
using HeadParse = std::variant<NeedMore, Malformed, ProxyRequest>;

// Parses the head at the start of `received` (the bytes read so far).
[[nodiscard]] HeadParse parse_head(std::string_view received);

struct Target {
  std::string host;  // as in ProxyRequest
  std::uint16_t port = 0;
};

// The host and port an http or https URL names (80 and 443 by default).
[[nodiscard]] Result<Target> url_target(std::string_view url);

}  // namespace http_proxy

class HttpProxyBridge {
 public:
  // Listens on 127.0.0.1, any free port; reaches `target` (and refuses any
  // other) through the SOCKS5 front on 127.0.0.1:`socks_port`, which
  // demands `front_login`. `handshake_timeout` bounds each connection's head
  // and SOCKS5 exchange.
  [[nodiscard]] static Result<std::unique_ptr<HttpProxyBridge>> listen(
      asio::io_context& io, std::uint16_t socks_port, SocksLogin front_login,
      http_proxy::Target target, std::chrono::milliseconds handshake_timeout);
  ~HttpProxyBridge();
  HttpProxyBridge(const HttpProxyBridge&) = delete;
  HttpProxyBridge& operator=(const HttpProxyBridge&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  void start();  // accepts until stop()
  void stop();   // closes the listening socket; running connections go on

  struct State;

 private:
  explicit HttpProxyBridge(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tenvar::companion
