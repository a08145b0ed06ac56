/*
 * A loopback TCP server that accepts connections and reads them without ever replying, so a client
 * send can only wait or time out. One thread runs serve(), polling a wake pipe, the listener and
 * every open connection, and bumps the counters under mutex_, notifying changed_ so wait_accepted
 * and wait_closed can block on them. The destructor writes to the pipe to end that loop, joins,
 * then closes the descriptors.
 */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tenvar::testing {

// A server on 127.0.0.1 that accepts every connection, reads what comes and
// never answers: the network a send can only wait on. It counts connections
// accepted and connections the peer closed.
class DeadEndpoint {
 public:
  DeadEndpoint() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding port 0 lets the kernel pick a port, which getsockname reads back; on any failure the
    // constructor returns with port_ 0 and no thread.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    // Serve polls the pipe's read end so the destructor can wake it from a blocking poll.
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~DeadEndpoint() {
    if (thread_.joinable()) {
      // Any byte on the pipe makes fds[0] report and serve break out; join then waits for its
      // cleanup.
      char stop = 0;
      (void)!::write(wake_[1], &stop, 1);
      thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  DeadEndpoint(const DeadEndpoint&) = delete;
  DeadEndpoint& operator=(const DeadEndpoint&) = delete;

  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  [[nodiscard]] std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  [[nodiscard]] std::size_t closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // True once `count` connections have been accepted, false after `limit`.
  bool wait_accepted(std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return accepted_ >= count; });
  }
  // True once `count` connections have been closed by their peer.
  bool wait_closed(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
  }

 private:
  void serve() {
    std::vector<int> open;
    while (true) {
      // Rebuilt each pass because open changes: index 0 is the pipe, 1 the listener, 2 onward the
      // connections.
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int fd : open) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          open.push_back(fd);
          std::lock_guard lock(mutex_);
          ++accepted_;
          changed_.notify_all();
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        // Bytes read are dropped and the connection stays open; a zero read (peer closed) or a
        // failed read counts it as closed.
        if (::read(fds[i].fd, buffer, sizeof buffer) > 0) continue;
        ::close(fds[i].fd);
        std::erase(open, fds[i].fd);
        std::lock_guard lock(mutex_);
        ++closed_;
        changed_.notify_all();
      }
    }
    // Connections still open at stop are closed here without raising closed_.
    for (int fd : open) ::close(fd);
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t accepted_ = 0;
  std::size_t closed_ = 0;
};

}  // namespace tenvar::testing
