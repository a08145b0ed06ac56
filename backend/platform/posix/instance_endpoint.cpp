#include "platform/instance_endpoint.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"

namespace tenvar::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Wire form: a 4-byte little-endian length, the message, then one
// acknowledgement byte back.
constexpr char k_ack = 0x06;
// An owner that is starting up listens within milliseconds; one that holds
// the lock and still does not answer after this is not waited for longer.
constexpr auto k_claim_limit = std::chrono::seconds(5);
constexpr auto k_retry_pause = std::chrono::milliseconds(10);
constexpr timeval k_io_timeout{2, 0};

// The socket file's address: its path, or, when that is too long for an
// address, the same file reached through the open folder.
socklen_t address_of(const std::filesystem::path& path, int folder, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string where = path.string();
  if (where.size() >= sizeof addr.sun_path)
    where = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string();
  if (where.size() >= sizeof addr.sun_path) return 0;
  std::memcpy(addr.sun_path, where.data(), where.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size() + 1);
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

enum class Peer { ours, absent, busy, foreign };

// Connects and delivers. `ours` once an owner of this user took it; `absent`
// or `busy` when no one listens yet or its queue is full, to be tried again.
Result<Peer> deliver(const sockaddr_un& addr, socklen_t len, std::string_view message) {
  // Non-blocking: a full queue answers at once instead of holding the launch.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(os_error_text(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    if (err == ECONNREFUSED || err == ENOENT) return Peer::absent;
    if (err == EAGAIN || err == EINPROGRESS) return Peer::busy;
    return fail(os_error_text(err));
  }
  if (!peer_is_us(fd)) {
    ::close(fd);
    return Peer::foreign;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  set_timeouts(fd);
  // The answer is only awaited briefly: an owner that is alive but busy
  // still owns the endpoint, so the delivery counts as done either way.
  if (write_all(fd, framed(message))) {
    char ack = 0;
    (void)read_exact(fd, &ack, 1);
  }
  ::close(fd);
  return Peer::ours;
}

}  // namespace

std::filesystem::path user_endpoint_path(std::string_view identifier) {
  return private_temp_dir() / (std::string(identifier) + ".instance");
}

InstanceEndpoint::InstanceEndpoint(std::filesystem::path path) : path_(std::move(path)) {}

InstanceEndpoint::~InstanceEndpoint() {
  stopping_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // wakes a blocked accept
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) {
    // Still under the lock: no later owner's file can be taken away.
    (void)::unlinkat(folder_, path_.filename().c_str(), 0);
    ::close(listener_);
  }
  if (lock_ >= 0) ::close(lock_);
  if (folder_ >= 0) ::close(folder_);
}

Result<EndpointClaim> InstanceEndpoint::claim_or_deliver(std::string_view message) {
  auto unusable = [this](std::string why) {
    unusable_reason_ = std::move(why);
    return EndpointClaim::unusable;
  };
  // Only the user can create anything in a folder that is theirs alone.
  const std::filesystem::path folder = path_.parent_path();
  if (auto ready = ensure_private_dir(folder); !ready) return unusable(ready.error());
  folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder_ < 0) return unusable("folder " + folder.string() + ": " + last_os_error_text());
  const std::string name = path_.filename().string();
  // The lock, not the socket file, decides who owns: the system drops it
  // with its holder, however that ends, so a dead owner's file is no claim.
  const std::string lock_name = name + ".lock";
  lock_ = ::openat(folder_, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_ < 0) return unusable("file " + lock_name + ": " + last_os_error_text());
  sockaddr_un addr;
  const socklen_t len = address_of(path_, folder_, addr);
  if (len == 0) return unusable("path " + path_.string() + " is too long for a socket");

  const auto deadline = Clock::now() + k_claim_limit;
  for (;;) {
    if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
      if (::unlinkat(folder_, name.c_str(), 0) != 0 && errno != ENOENT)
        return fail("file " + path_.string() + ": " + last_os_error_text());
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return fail(last_os_error_text());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
        int err = errno;
        ::close(fd);
        ::flock(lock_, LOCK_UN);
        return fail("socket " + path_.string() + ": " + os_error_text(err));
      }
      listener_ = fd;
      return EndpointClaim::owned;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail("file " + lock_name + ": " + last_os_error_text());
    // Owned: the owner listens already or is about to.
    auto handed = deliver(addr, len, message);
    if (!handed) return fail(handed.error());
    if (*handed == Peer::ours) return EndpointClaim::delivered;
    // Only the user (or the system's administrator) can listen here.
    if (*handed == Peer::foreign)
      return fail("the endpoint " + path_.string() + " answers as another user");
    if (Clock::now() >= deadline)
      return fail("the running instance neither answers nor lets go of its endpoint");
    std::this_thread::sleep_for(k_retry_pause);
  }
}

void InstanceEndpoint::receive(std::size_t max_bytes, std::function<bool(std::string)> on_message) {
  max_bytes_ = max_bytes;
  on_message_ = std::move(on_message);
  if (listener_ < 0) return;  // not the owner: nothing reaches us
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
