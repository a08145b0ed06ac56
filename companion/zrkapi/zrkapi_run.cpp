#include "zrkapi_run.hpp"

#include <cstdio>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>

#include "aead_cipher.hpp"
#include "exit_codes.hpp"
#include "fetch_proxy.hpp"
#include "http_fetch.hpp"
#include "socks_front.hpp"
#include "stop_signals.hpp"
#include "subscription_route.hpp"
#include "zrkapi_request.hpp"

namespace tenvar::companion {
namespace {

constexpr auto k_connect_timeout = std::chrono::seconds(10);

// A login for this request alone: the user name says whose it is, the
// password (64 hex digits from the system's random source) is the secret.
SocksLogin fresh_login() {
  const Salt bytes = random_salt();
  static constexpr char k_hex[] = "0123456789abcdef";
  SocksLogin login{"zrkapi", {}};
  for (std::uint8_t b : bytes) {
    login.password.push_back(k_hex[b >> 4]);
    login.password.push_back(k_hex[b & 0xF]);
  }
  return login;
}

RawAnswer route_failed(const std::string& why) {
  RawAnswer answer;
  answer.error = partner_route_error(why);
  return answer;
}

// The partner route for one request: a loopback SOCKS5 front of our own over
// the subscription, living only as long as the request, and what the HTTP
// client needs in front of it (fetch_proxy.hpp).
RawAnswer fetch_through(const ApiRequest& request, std::vector<TunnelServer> servers) {
  // Any local user can reach the front's loopback port: it serves only the
  // request's own destination, and only to the client that gives this
  // request's login.
  auto target = http_proxy::url_target(request.url);
  if (!target) return route_failed(target.error() + "; nothing was sent");
  ignore_broken_pipes();
  asio::io_context io(1);
  FrontOptions options;
  std::error_code not_ip;
  auto ip = asio::ip::make_address(target->host, not_ip);
  options.only_target =
      not_ip ? TargetAddress{target->host, target->port} : TargetAddress{ip, target->port};
  options.listen_host = "127.0.0.1";
  options.listen_port = 0;
  options.servers = std::move(servers);
  options.connect_timeout = k_connect_timeout;
  const SocksLogin login = fresh_login();
  options.login = login;
  auto front = SocksFront::listen(io, std::move(options));
  if (!front) return route_failed(front.error());
  (*front)->start();
  auto proxy = open_fetch_proxy(io, (*front)->port(), login, request.url, k_connect_timeout);
  if (!proxy) {
    RawAnswer answer;
    answer.error = proxy.error();
    return answer;
  }
  // The loop runs on this thread, the request on one of its own: in the mingw
  // build the front's thread-local spare buffers crash in their destructor
  // when a thread other than the main one ends.
  RawAnswer answer;
  auto work = asio::make_work_guard(io);
  std::thread fetch([&] {
    answer = http_fetch(request, proxy->route);
    asio::post(io, [&] {
      proxy->stop();
      (*front)->stop();
      io.stop();
    });
  });
  io.run();
  fetch.join();
  return answer;
}

}  // namespace

int run_zrkapi(std::string_view base64_request) {
  RawAnswer answer;
  auto request = parse_api_request(base64_request);
  if (!request) {
    answer.error = request.error();
  } else if (request->config.empty()) {
    answer = http_fetch(*request, std::nullopt);
  } else if (auto servers = subscription_servers(request->config); servers) {
    answer = fetch_through(*request, std::move(*servers));
  } else {
    // A partner route that cannot be taken must never turn into a direct request.
    answer.error = "partner route: config is not a usable ss:// subscription (" + servers.error() +
                   "); nothing was sent";
  }
  write_raw_answer(
      answer, [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return k_exit_clean;
}

}  // namespace tenvar::companion
