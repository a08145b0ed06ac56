/*
 * Connects a socket with a direct non-blocking connect(), a wait for writability, and SO_ERROR for
 * the outcome.
 */
#include "socket_connect.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <asio/redirect_error.hpp>

namespace tenvar::companion {
namespace {

std::error_code last_error(int error) {
  return std::error_code(error, asio::error::get_system_category());
}

}  // namespace

FrontTask<std::error_code> connect_socket(FrontSocket& socket,
                                          const asio::ip::tcp::endpoint& endpoint,
                                          const bool& closed) {
  std::error_code ec;
  int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return ec;
  // Any error but EINPROGRESS fails at once, without waiting.
  if (errno != EINPROGRESS) co_return last_error(errno);
  co_await socket.async_wait(FrontSocket::wait_write, asio::redirect_error(k_front_use, ec));
  // A session closed during the wait turns even a successful wait into operation_aborted.
  if (!ec && closed) ec = asio::error::operation_aborted;
  if (ec) co_return ec;
  int error = 0;
  socklen_t size = sizeof error;
  // SO_ERROR holds the connect's own result; if getsockopt itself fails, its errno is reported
  // instead.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  co_return error != 0 ? last_error(error) : std::error_code{};
}

}  // namespace tenvar::companion
