#pragma once

// Whole-buffer socket reads and writes, and the sendfile origin's serving
// loop, that the benchmarks share.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <cstddef>
#include <cstdint>

namespace tenvar::bench {

inline bool send_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

inline bool recv_exact(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One connection of a benchmark origin: it sends [u64 request bytes][u64
// response bytes] and the request; the answer comes from the `blob` bytes of
// `memfd` by sendfile (repeated as needed), then a close.
inline void serve_connection(int conn, int memfd, std::size_t blob,
                             std::vector<std::uint8_t>& request) {
  int one = 1;
  ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::uint64_t header[2];
  if (recv_exact(conn, header, sizeof header) && header[0] <= request.size() &&
      recv_exact(conn, request.data(), header[0])) {
    std::uint64_t left = header[1];
    while (left > 0) {
      off_t offset = 0;
      std::size_t n = std::min<std::uint64_t>(left, blob);
      ssize_t sent = ::sendfile(conn, memfd, &offset, n);
      if (sent <= 0) break;
      left -= static_cast<std::uint64_t>(sent);
    }
  }
  ::close(conn);
}

// One worker of a benchmark origin: serves the connections accepted on
// `listen` one after another, until `stop`.
inline void serve_from_memfd(int listen, int memfd, std::size_t blob,
                             const std::atomic<bool>& stop) {
  std::vector<std::uint8_t> request(64 * 1024);
  while (!stop) {
    int conn = ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serve_connection(conn, memfd, blob, request);
  }
}

}  // namespace tenvar::bench
