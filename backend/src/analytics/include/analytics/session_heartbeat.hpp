#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tenvar::analytics {

// Refreshes `last_alive` in the session file every `interval` until stopped
// or until the file can no longer be read. Never takes the analytics mutex.
void session_heartbeat(std::stop_token stop, const std::filesystem::path& file,
                       std::chrono::seconds interval);

// The heartbeat of one session on a thread of its own: a sleep of twenty
// minutes must not hold a runtime worker, nor keep the runtime from joining.
class Heartbeat {
 public:
  Heartbeat(std::filesystem::path file, std::chrono::seconds interval);
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  ~Heartbeat() { cancel(); }

  // Stops the loop and waits for a cycle in progress, so no write can follow
  // the caller's deletion of the file.
  void cancel();

 private:
  std::jthread thread_;
};

}  // namespace tenvar::analytics
