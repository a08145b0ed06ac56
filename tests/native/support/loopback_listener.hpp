#pragma once

// Origins of the test's own on 127.0.0.1, with Asio alone so that every
// system's tests serve the same way.

#include <atomic>
#include <functional>
#include <system_error>
#include <thread>

#include <asio/ip/tcp.hpp>

namespace tenvar::testing {

// A loopback listener on a free port that hands each accepted connection to
// `serve` on its own accept thread. Declare it after whatever `serve` uses, so
// it stops first.
class LoopbackListener {
 public:
  using Serve = std::function<void(asio::ip::tcp::socket)>;
  explicit LoopbackListener(Serve serve)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        thread_([this, serve = std::move(serve)] {
          for (;;) {
            asio::ip::tcp::socket peer(io_);
            std::error_code ec;
            acceptor_.accept(peer, ec);
            if (ec || stopping_) return;
            serve(std::move(peer));
          }
        }) {}
  ~LoopbackListener() { stop(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Ends the accept thread; `serve` is not called after this returns.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    // A connection of our own wakes the blocked accept.
    asio::io_context io;
    asio::ip::tcp::socket waker(io);
    std::error_code ec;
    waker.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port()), ec);
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A loopback port held bound but never listening: connections to it are
// refused, and no other process can take it while this object lives.
class RefusingPort {
 public:
  RefusingPort() : acceptor_(io_) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace tenvar::testing
