/*
 * Records each SessionEvents call as one space-joined line in call order, under a mutex so calls
 * from other threads and reads through calls() don't race.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "analytics/session_events.hpp"

namespace tenvar::testing {

// Keeps every session call as one line, e.g. "end_session user -".
class RecordingAnalytics final : public analytics::SessionEvents {
 public:
  void start_session(const std::string& server, const std::string& proto, const std::string& source,
                     const std::filesystem::path& crash_log) override {
    add("start_session " + server + " " + proto + " " + source + " " + crash_log.string());
  }
  void end_session(const std::string& reason, std::optional<std::int32_t> exit_code) override {
    // A missing exit code is written as "-".
    add("end_session " + reason + " " + (exit_code ? std::to_string(*exit_code) : "-"));
  }
  void report_crash(std::int32_t exit_code) override {
    add("report_crash " + std::to_string(exit_code));
  }

  // Returns a copy taken under the lock, so a test can index it while more calls arrive.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace tenvar::testing
