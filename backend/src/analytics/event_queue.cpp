/*
 * Queues analytics requests for one worker thread that sends them in order, with at most capacity_
 * waiting at once. The destructor gives pending and in-flight sends up to exit_drain_ to finish.
 * After that it drops what is left and asks the running send to stop through its stop token. If
 * the thread cannot be created, the queue has no worker and every post is dropped.
 */
#include "analytics/event_queue.hpp"

#include <system_error>

#include "platform/log.hpp"

namespace tenvar::analytics {

EventQueue::EventQueue(Send send, std::size_t capacity, std::chrono::milliseconds exit_drain)
    : send_(std::move(send)), capacity_(capacity), exit_drain_(exit_drain) {
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    TV_ERROR(log::analytics(), "[analytics] no sender thread: {}", error.what());
  }
}

EventQueue::~EventQueue() {
  if (!worker_.joinable()) return;
  std::size_t abandoned = 0;
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    wake_.notify_all();
    // sending_ is part of the wait, so a request already taken off the queue still counts as
    // unfinished.
    if (!idle_.wait_for(lock, exit_drain_, [this] { return queue_.empty() && !sending_; })) {
      abandoned = queue_.size();
      queue_.clear();
      cut_.request_stop();
    }
  }
  // The lock is released before joining, because the worker needs it to see closing_ and leave.
  worker_.join();
  if (abandoned > 0) TV_WARN(log::analytics(), "[analytics] {} events not sent at exit", abandoned);
}

void EventQueue::post(std::string url, std::string body) {
  {
    std::lock_guard lock(mutex_);
    if (worker_.joinable() && !closing_ && queue_.size() < capacity_) {
      queue_.emplace_back(std::move(url), std::move(body));
      wake_.notify_one();
      return;
    }
  }
  TV_WARN(log::analytics(), "[analytics] queue full, event dropped");
}

void EventQueue::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
    // After closing, the worker keeps sending until the queue is empty, unless a stop was
    // requested.
    if (queue_.empty() || cut_.stop_requested()) break;
    auto [url, body] = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    // The lock is released during the send, so posts and the destructor are not held up by network
    // time.
    lock.unlock();
    send_(url, body, cut_.get_token());
    lock.lock();
    sending_ = false;
    idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace tenvar::analytics
