#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace tenvar::analytics {

// The analytics' own sender: one worker thread posting the envelopes one at a
// time, in the order they were queued, so a dead network holds this thread
// alone and never a command worker.
class EventQueue {
 public:
  // One POST; `stop` cuts a send in flight short.
  using Send =
      std::function<void(const std::string& url, const std::string& body, std::stop_token stop)>;

  static constexpr std::size_t k_capacity = 256;
  static constexpr std::chrono::milliseconds k_exit_drain{2000};

  explicit EventQueue(Send send, std::size_t capacity = k_capacity,
                      std::chrono::milliseconds exit_drain = k_exit_drain);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  // Sends what is queued for at most `exit_drain`, then drops the rest and
  // cuts the send in flight: an exit never waits on the network for long.
  ~EventQueue();

  // Never blocks on the network: queues the envelope, or drops it with a
  // warning when `capacity` envelopes already wait.
  void post(std::string url, std::string body);

 private:
  void run();

  Send send_;
  std::size_t capacity_;
  std::chrono::milliseconds exit_drain_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool sending_ = false;
  bool closing_ = false;
  std::stop_source cut_;
  std::thread worker_;
};

}  // namespace tenvar::analytics
