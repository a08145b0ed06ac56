#pragma once

// A plain-HTTP server on 127.0.0.1 that keeps every request it receives and
// answers each with a fixed status, optionally after a delay. Asio only, so
// the Windows build runs the same server.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "http_request.hpp"

namespace tenvar::testing {

class HttpCapture {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
  };

  explicit HttpCapture(int status = 200, std::chrono::milliseconds delay = {})
      : status_(status),
        delay_(delay),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    io_thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpCapture() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    io_.stop();
    io_thread_.join();
    for (auto& t : connections_) t.join();
  }
  HttpCapture(const HttpCapture&) = delete;
  HttpCapture& operator=(const HttpCapture&) = delete;

  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The requests once `count` have arrived, or what arrived within `limit`.
  [[nodiscard]] std::vector<Request> wait_for(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    return requests_;
  }

  [[nodiscard]] std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code error, asio::ip::tcp::socket socket) {
      if (error) return;
      // Each connection on a thread of its own, so a delayed answer holds no other.
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
      accept();
    });
  }

  static std::string reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 500:
        return "Internal Server Error";
      default:
        return "Status";
    }
  }

  void serve(asio::ip::tcp::socket socket) {
    auto seen = read_request(socket);
    if (!seen) return;
    Request request{seen->method, seen->target, seen->headers["content-type"],
                    std::move(seen->body)};
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(std::move(request));
      changed_.notify_all();
      changed_.wait_for(lock, delay_, [this] { return stopping_; });
    }
    const std::string answer = "HTTP/1.1 " + std::to_string(status_) + " " + reason(status_) +
                               "\r\nContent-Type: application/json\r\n"
                               "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    std::error_code error;
    asio::write(socket, asio::buffer(answer), error);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, error);
  }

  int status_;
  std::chrono::milliseconds delay_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread io_thread_;
  std::vector<std::thread> connections_;  // touched by the io thread only, then by the end
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Request> requests_;
};

}  // namespace tenvar::testing
