#include "platform/instance_endpoint.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/os_error.hpp"

namespace tenvar::platform {
namespace {

// Wire form: a 4-byte little-endian length, the message, then one
// acknowledgement byte back.
constexpr char k_ack = 0x06;
constexpr int k_attempts = 50;
constexpr auto k_retry_pause = std::chrono::milliseconds(20);
constexpr timeval k_io_timeout{2, 0};

socklen_t abstract_address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Leading NUL: the abstract namespace, so nothing is left on disk by a crash.
  std::size_t len = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), len);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void set_timeouts(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &k_io_timeout, sizeof k_io_timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &k_io_timeout, sizeof k_io_timeout);
}

bool peer_is_us(int fd) {
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) == 0 &&
         peer.uid == ::geteuid();
}

std::string framed(std::string_view message) {
  auto size = static_cast<std::uint32_t>(message.size());
  std::string out(4, '\0');
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xffU);
  out.append(message);
  return out;
}

enum class Peer { ours, absent, foreign };

// Connects and delivers. `ours` once an owner of this user took it;
// `foreign` when the listener runs as another user, who must not get it.
Result<Peer> deliver(const std::string& name, std::string_view message) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  sockaddr_un addr;
  socklen_t len = abstract_address(name, addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    if (err == ECONNREFUSED || err == ENOENT || err == EAGAIN) return Peer::absent;
    return fail(os_error_text(err));
  }
  // The abstract namespace is shared by every user: whoever listens there is
  // checked before anything is sent.
  if (!peer_is_us(fd)) {
    ::close(fd);
    return Peer::foreign;
  }
  set_timeouts(fd);
  // The answer is only awaited briefly: an owner that is alive but busy
  // still owns the name, so the delivery counts as done either way.
  if (write_all(fd, framed(message))) {
    char ack = 0;
    (void)read_exact(fd, &ack, 1);
  }
  ::close(fd);
  return Peer::ours;
}

}  // namespace

std::string user_endpoint_name(std::string_view identifier) {
  return std::string(identifier) + ".instance." + std::to_string(::geteuid());
}

InstanceEndpoint::InstanceEndpoint(std::string name) : name_(std::move(name)) {}

InstanceEndpoint::~InstanceEndpoint() {
  stopping_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // wakes a blocked accept
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

Result<EndpointClaim> InstanceEndpoint::claim_or_deliver(std::string_view message) {
  for (int attempt = 0; attempt < k_attempts; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(os_error_text(errno));
    sockaddr_un addr;
    socklen_t len = abstract_address(name_, addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd, 16) != 0) {
        int err = errno;
        ::close(fd);
        return fail(os_error_text(err));
      }
      listener_ = fd;
      return EndpointClaim::owned;
    }
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return fail(os_error_text(err));
    // Taken: someone is, or is about to be, listening there.
    auto handed = deliver(name_, message);
    if (!handed) return fail(handed.error());
    if (*handed == Peer::ours) return EndpointClaim::delivered;
    // Another user holds the name: run on our own, receiving nothing.
    if (*handed == Peer::foreign) return EndpointClaim::owned;
    std::this_thread::sleep_for(k_retry_pause);
  }
  return fail("the running instance neither answers nor lets go of its endpoint");
}

void InstanceEndpoint::receive(std::size_t max_bytes, std::function<bool(std::string)> on_message) {
  max_bytes_ = max_bytes;
  on_message_ = std::move(on_message);
  if (listener_ < 0) return;  // owner without the name: nothing reaches us
  thread_ = std::thread([this] {
    while (!stopping_) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      serve_one(connection);
      ::close(connection);
    }
  });
}

void InstanceEndpoint::serve_one(int connection) {
  if (!peer_is_us(connection)) return;
  set_timeouts(connection);
  unsigned char size_bytes[4];
  if (!read_exact(connection, reinterpret_cast<char*>(size_bytes), 4)) return;
  std::uint32_t size = 0;
  for (std::size_t i = 0; i < 4; ++i) size |= std::uint32_t{size_bytes[i]} << (8 * i);
  if (size > max_bytes_) return;
  std::string message(size, '\0');
  if (!read_exact(connection, message.data(), size)) return;
  if (on_message_ && on_message_(std::move(message)))
    (void)write_all(connection, std::string_view(&k_ack, 1));
}

}  // namespace tenvar::platform
