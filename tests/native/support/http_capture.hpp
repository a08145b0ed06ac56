#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tenvar::testing {

// A local HTTP server on 127.0.0.1 that keeps every POST it receives and
// answers each with a fixed status, optionally after a delay.
class HttpCapture {
 public:
  struct Request {
    std::string path;
    std::string content_type;
    std::string body;
  };

  explicit HttpCapture(int status = 200, std::chrono::milliseconds delay = {})
      : status_(status), delay_(delay) {
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({request.path, request.get_header_value("Content-Type"), request.body});
      }
      arrived_.notify_all();
      std::unique_lock lock(mutex_);
      arrived_.wait_for(lock, delay_, [this] { return stopping_; });
      response.status = status_;
      response.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost and the join would hang.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~HttpCapture() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    arrived_.notify_all();
    server_.stop();
    thread_.join();
  }
  HttpCapture(const HttpCapture&) = delete;
  HttpCapture& operator=(const HttpCapture&) = delete;

  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The requests once `count` have arrived, or what arrived within `limit`.
  [[nodiscard]] std::vector<Request> wait_for(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    return requests_;
  }

  [[nodiscard]] std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int status_;
  std::chrono::milliseconds delay_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  bool stopping_ = false;
  std::vector<Request> requests_;
};

}  // namespace tenvar::testing
