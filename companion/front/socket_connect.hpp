#pragma once

// Connecting one upstream socket, the system's way.

#include <system_error>

#include <asio/ip/tcp.hpp>

#include "socks_session.hpp"

namespace tenvar::companion {

// Connects an open, non-blocking socket to `endpoint`. `closed` is read once
// the wait is over: set by then, the connect ends as operation_aborted. On
// POSIX without Asio's connect operation, which polls the socket once more
// after the reactor said it is writable.
FrontTask<std::error_code> connect_socket(FrontSocket& socket,
                                          const asio::ip::tcp::endpoint& endpoint,
                                          const bool& closed);

}  // namespace tenvar::companion
