#pragma once

// One SOCKS5 client connection, from greeting to the end of its relay, and
// what the front that accepted it shares with it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "aead_cipher.hpp"
#include "bypass_rules.hpp"
#include "socks_login.hpp"
#include "traffic_file.hpp"

namespace tenvar::companion {

struct TunnelServer {
  std::string host;
  std::uint16_t port = 0;
  Key master{};
};

struct FrontOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 0;  // 0: any free port
  std::vector<TunnelServer> servers;
  BypassRules bypass;
  std::chrono::milliseconds connect_timeout{60'000};
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds retry_interval{200};
  // When set, the one destination served; any other CONNECT is refused as
  // not allowed (a loopback port is open to every local user).
  std::optional<TargetAddress> only_target;
  // When set, every client must give this login (RFC 1929); one that does not
  // offer it, or gives another, is refused before its request is read.
  std::optional<SocksLogin> login;
};

// The front's I/O objects name the loop's own executor: a type-erased
// executor would cost a virtual dispatch and a copy on every operation.
using FrontExecutor = asio::io_context::executor_type;
using FrontSocket = asio::basic_stream_socket<asio::ip::tcp, FrontExecutor>;
using FrontAcceptor = asio::basic_socket_acceptor<asio::ip::tcp, FrontExecutor>;
using FrontTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, FrontExecutor>;
template <class T = void>
using FrontTask = asio::awaitable<T, FrontExecutor>;
inline constexpr asio::use_awaitable_t<FrontExecutor> k_front_use{};

// Owned by the front and by every connection it accepted, so that these run
// on after the front stops.
struct FrontState {
  asio::io_context& io;
  FrontOptions options;
  FrontAcceptor acceptor;
  TrafficTotals totals;
};

// Logs a tunnel server that refused or could not be reached, at most once a
// second for each server and reason (both the front and the device retry).
void report_unreachable(const TunnelServer& server, const std::error_code& ec);

// Serves one accepted client; never throws out of the coroutine. `upstream`
// is an IPv4 socket opened for it at the accept, not yet connected: the
// client holds both its descriptors from the start, so a burst past the
// open-file limit cannot leave accepted clients without one.
FrontTask<> serve_socks_client(std::shared_ptr<FrontState> front, FrontSocket client,
                               FrontSocket upstream);

}  // namespace tenvar::companion
