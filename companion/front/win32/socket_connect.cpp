/*
 * Connects a front socket, answering failure as an error code rather than throwing.
 */
#include "socket_connect.hpp"

#include <asio/redirect_error.hpp>

namespace tenvar::companion {

FrontTask<std::error_code> connect_socket(FrontSocket& socket,
                                          const asio::ip::tcp::endpoint& endpoint,
                                          const bool& closed) {
  std::error_code ec;
  co_await socket.async_connect(endpoint, asio::redirect_error(k_front_use, ec));
  // A close while connecting overrides success, so the caller never keeps a socket it closed.
  if (!ec && closed) ec = asio::error::operation_aborted;
  co_return ec;
}

}  // namespace tenvar::companion
