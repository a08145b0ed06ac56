#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "analytics/ctx.hpp"
#include "analytics/session_heartbeat.hpp"

namespace tenvar::analytics {

// The VPN session in progress; kept in memory only.
struct ActiveSession {
  std::string server;
  std::string proto;
  std::optional<std::filesystem::path> crash_log;
  std::chrono::steady_clock::time_point started;
  std::unique_ptr<Heartbeat> heartbeat;
};

// Everything behind the analytics mutex.
struct AnalyticsState {
  std::filesystem::path data_dir;
  Ctx ctx;
  std::optional<ActiveSession> active;
  // False when data_dir was refused (another owner, or open to others):
  // nothing is then read from it or written to it.
  bool files = true;

  [[nodiscard]] std::filesystem::path ctx_path() const;
  [[nodiscard]] std::filesystem::path session_path() const;
};

// What an ended session reports, gathered under the mutex and sent after it.
struct SessionEnd {
  std::string app_id;
  std::string sid;
  std::string server;
  std::string proto;
  std::uint64_t duration_sec = 0;
};

}  // namespace tenvar::analytics
