#pragma once

// One SOCKS5 client connection, from greeting to the end of its relay.

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "socks_front.hpp"

namespace tenvar::companion {

struct SocksFront::State {
  asio::io_context& io;
  FrontOptions options;
  asio::ip::tcp::acceptor acceptor;
  TrafficTotals totals;
};

// Serves one accepted client; never throws out of the coroutine.
asio::awaitable<void> serve_socks_client(std::shared_ptr<SocksFront::State> front,
                                         asio::ip::tcp::socket client);

}  // namespace tenvar::companion
