/*
 * Keeps one running instance per user through a Unix socket in the abstract namespace: acquire
 * either binds the name and becomes primary, or connects to whoever holds it and sends its
 * arguments and working folder. A hand-over is a 4-byte little-endian length followed by a JSON
 * object, and the receiver answers it with one acknowledgement byte. After acquire, listen starts
 * a thread that accepts one connection at a time and passes each decoded hand-over to the
 * callback. The destructor shuts the listening socket down to end that thread before it closes the
 * socket. Both sides check the peer's user id, so hand-overs only pass between processes of the
 * same effective user.
 */
#include "shell/single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/os_error.hpp"

namespace tenvar::shell {
namespace {

constexpr char k_ack = 0x06;
// Up to 50 rounds with a 20 ms pause after each absent listener: about one second of waiting for a
// primary that is starting or exiting, plus the time the calls themselves take.
constexpr int k_attempts = 50;
constexpr auto k_retry_pause = std::chrono::milliseconds(20);
// Two seconds and zero microseconds: the longest a single send or receive may block on a
// connection before it fails.
constexpr timeval k_io_timeout{2, 0};

// Abstract names are not NUL-terminated, so the returned length must end exactly after the name: a
// 17-byte name gives the offset of sun_path plus 1 plus 17, and any longer length would make the
// trailing zero bytes part of the name. Names too long for sun_path are cut short.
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
    // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error instead of a signal that
    // would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send or any other error, the send timeout included, ends the write as failed; a
    // partial send loops on the rest.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before the full count arrived; a receive timeout also ends here
    // as a failure.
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

enum class Peer { ours, absent, foreign };

// Connects and hands over. `ours` once a primary of this user took it;
// `foreign` when the listener runs as another user, who must not get our
// arguments.
Result<Peer> hand_over(const std::string& name, const Handover& ours) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(platform::os_error_text(errno));
  sockaddr_un addr;
  socklen_t len = abstract_address(name, addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    // These mean nobody accepts on the name right now: not yet listening, already gone, or backlog
    // full. acquire treats that as a reason to try the bind again.
    if (err == ECONNREFUSED || err == ENOENT || err == EAGAIN) return Peer::absent;
    return fail(platform::os_error_text(err));
  }
  // The abstract namespace is shared by every user: whoever listens there is
  // checked before anything is sent.
  ucred listener{};
  socklen_t listener_len = sizeof listener;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &listener, &listener_len) != 0 ||
      listener.uid != ::geteuid()) {
    ::close(fd);
    return Peer::foreign;
  }
  set_timeouts(fd);
  // The answer is only awaited briefly: a primary that is alive but busy
  // still owns the instance, so the hand-over counts as done either way.
  if (write_all(fd, encode_handover(ours))) {
    char ack = 0;
    (void)read_exact(fd, &ack, 1);
  }
  ::close(fd);
  return Peer::ours;
}

}  // namespace

// The effective user id in the name keeps each user's instances apart: identifier "app" for user
// 1000 gives "app.instance.1000".
std::string instance_endpoint_name(std::string_view identifier) {
  return std::string(identifier) + ".instance." + std::to_string(::geteuid());
}

std::string encode_handover(const Handover& handover) {
  std::string body = nlohmann::json{{"args", handover.args}, {"cwd", handover.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Example: a 300-byte body is 0x12C, written low byte first as 2C 01 00 00. With the replace
  // handler, invalid UTF-8 in the arguments is substituted rather than making dump throw.
  auto size = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return out + body;
}

Result<Handover> decode_handover(std::string_view payload) {
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  // Exactly two members are accepted, so an object with any extra key is rejected even when args
  // and cwd are both right.
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 2)
    return fail("malformed hand-over");
  auto args = parsed.find("args");
  auto cwd = parsed.find("cwd");
  if (args == parsed.end() || !args->is_array() || cwd == parsed.end() || !cwd->is_string())
    return fail("malformed hand-over");
  Handover out;
  for (const auto& a : *args) {
    if (!a.is_string()) return fail("malformed hand-over");
    out.args.push_back(a.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  return out;
}

SingleInstance::SingleInstance(std::string endpoint_name) : name_(std::move(endpoint_name)) {}

SingleInstance::~SingleInstance() {
  stopping_ = true;
  // shutdown makes the blocked accept4 fail, and the thread then returns. Joining before close
  // keeps the descriptor number from being reused while the thread may still call accept4 on it.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // wakes a blocked accept
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

Result<InstanceRole> SingleInstance::acquire(const Handover& ours) {
  for (int attempt = 0; attempt < k_attempts; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(platform::os_error_text(errno));
    sockaddr_un addr;
    socklen_t len = abstract_address(name_, addr);
    // A successful bind is the ownership test: only one socket can hold an abstract name, and the
    // name is freed when that socket closes, a crash included.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd, 16) != 0) {
        int err = errno;
        ::close(fd);
        return fail(platform::os_error_text(err));
      }
      listener_ = fd;
      return InstanceRole::primary;
    }
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return fail(platform::os_error_text(err));
    // Taken: someone is, or is about to be, listening there.
    auto handed = hand_over(name_, ours);
    if (!handed) return fail(handed.error());
    if (*handed == Peer::ours) return InstanceRole::handed_over;
    // Another user holds the name: run on our own, without hand-overs.
    if (*handed == Peer::foreign) return InstanceRole::primary;
    // The holder refused or vanished: wait, then bind again, which succeeds once the old primary's
    // socket is gone.
    std::this_thread::sleep_for(k_retry_pause);
  }
  return fail("the running instance neither answers nor lets go of its endpoint");
}

void SingleInstance::listen(std::function<void(Handover)> on_handover) {
  on_handover_ = std::move(on_handover);
  if (listener_ < 0) return;  // primary without the name: nothing reaches us
  // The callback is stored before the thread starts. It runs on this thread, for one connection
  // after another.
  thread_ = std::thread([this] {
    while (!stopping_) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        // EINTR and ECONNABORTED only spoil that one attempt; any other error, such as the one
        // shutdown causes, ends the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      serve_one(connection);
      ::close(connection);
    }
  });
}

void SingleInstance::serve_one(int connection) {
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  // Connections from other users are dropped unread.
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 ||
      peer.uid != ::geteuid())
    return;
  set_timeouts(connection);
  unsigned char size_bytes[4];
  if (!read_exact(connection, reinterpret_cast<char*>(size_bytes), 4)) return;
  std::uint32_t size = size_bytes[0] | (size_bytes[1] << 8) | (size_bytes[2] << 16) |
                       (static_cast<std::uint32_t>(size_bytes[3]) << 24);
  // The announced size is checked against k_max_handover_bytes before anything is allocated, so a
  // bogus prefix cannot demand a buffer of up to 4 GiB.
  if (size > k_max_handover_bytes) return;
  std::string payload(size, '\0');
  if (!read_exact(connection, payload.data(), size)) return;
  auto handover = decode_handover(payload);
  if (!handover) return;
  (void)write_all(connection, std::string_view(&k_ack, 1));
  if (on_handover_) on_handover_(std::move(*handover));
}

}  // namespace tenvar::shell
