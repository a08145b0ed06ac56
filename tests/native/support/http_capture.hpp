#pragma once

// A plain-HTTP server on 127.0.0.1 that keeps every request it receives and
// answers each with a fixed status, optionally after a delay. Asio only, so
// the Windows build runs the same server.

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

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

  static std::string header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    auto begin = at + 3 + name.size();
    while (begin < head.size() && head[begin] == ' ') ++begin;
    return head.substr(begin, head.find("\r\n", begin) - begin);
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
    std::error_code error;
    std::string data;
    asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", error);
    if (error) return;
    const auto head_end = data.find("\r\n\r\n") + 4;
    const std::string head = data.substr(0, head_end - 2);
    const std::size_t length = std::strtoull(header(head, "content-length").c_str(), nullptr, 10);
    // A client that asks first (curl does for larger bodies) sends the body only when told.
    if (header(head, "expect") == "100-continue" && data.size() < head_end + length)
      asio::write(socket, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")), error);
    if (!error && data.size() < head_end + length)
      asio::read(socket, asio::dynamic_buffer(data),
                 asio::transfer_exactly(head_end + length - data.size()), error);
    if (error) return;
    Request request;
    const auto space = head.find(' ');
    request.method = head.substr(0, space);
    request.path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    request.content_type = header(head, "content-type");
    request.body = data.substr(head_end, length);
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(std::move(request));
      changed_.notify_all();
      changed_.wait_for(lock, delay_, [this] { return stopping_; });
    }
    const std::string answer = "HTTP/1.1 " + std::to_string(status_) + " " + reason(status_) +
                               "\r\nContent-Type: application/json\r\n"
                               "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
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
