#pragma once

// One SOCKS5 client connection, from greeting to the end of its relay.

#include <memory>

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "socks_front.hpp"

namespace tenvar::companion {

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

struct SocksFront::State {
  asio::io_context& io;
  FrontOptions options;
  FrontAcceptor acceptor;
  TrafficTotals totals;
};

// Serves one accepted client; never throws out of the coroutine.
FrontTask<> serve_socks_client(std::shared_ptr<SocksFront::State> front, FrontSocket client);

}  // namespace tenvar::companion
