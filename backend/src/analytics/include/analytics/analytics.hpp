#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "analytics/analytics_state.hpp"
#include "analytics/event_queue.hpp"
#include "analytics/session_events.hpp"

namespace tenvar::analytics {

struct AnalyticsOptions {
  std::string endpoint_origin;  // e.g. std::string(settings::k_api_origin)
  std::chrono::seconds heartbeat_interval{1200};
  // Runs each send itself (tests that want sends in their own thread); when
  // unset, the analytics' own worker sends them, in order.
  std::function<void(std::function<void()>)> spawn;
  std::optional<std::filesystem::path>
      roaming_dir;  // the user's roaming data folder, if resolvable
};

// The managed analytics value: one mutex over one AnalyticsState. An operation
// that fails abnormally under the mutex is logged and dropped; later ones run.
class Analytics final : public SessionEvents {
 public:
  Analytics(AnalyticsOptions options, AnalyticsState state);

  void start_session(const std::string& server, const std::string& proto, const std::string& source,
                     const std::filesystem::path& crash_log) override;
  void end_session(const std::string& reason, std::optional<std::int32_t> exit_code) override;
  void report_crash(std::int32_t exit_code) override;

  void set_ctx(const std::string& app_id, const std::string& sid);

  // Builds one envelope and queues its sending; takes no lock and never
  // waits for the network.
  void track_event(const std::string& app_id, const std::string& sid, const std::string& event,
                   nlohmann::json data) const;

  // Runs `body` on the state under the mutex. Returns false when `body`
  // failed with an exception, which is logged; the state stays usable.
  bool with_state(const std::function<void(AnalyticsState&)>& body);

  // Fixed at start-up, so readable without the mutex.
  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  void send_end(const SessionEnd& end, const std::string& reason,
                std::optional<std::int32_t> exit_code) const;

  AnalyticsOptions options_;
  std::mutex mutex_;
  std::filesystem::path data_dir_;
  AnalyticsState state_;
  std::unique_ptr<EventQueue> queue_;  // when no `spawn` was given
};

// Start-up construction: data folder resolved and created for the user alone,
// context loaded. Never fails: a data folder that cannot be trusted is logged
// and left unused.
std::shared_ptr<Analytics> load_analytics(AnalyticsOptions options);

// Reports and deletes a session file a killed run left behind (called by the setup hook
// before the state is registered). Holds the state's lock only while reading the file.
void recover_killed_run(Analytics& analytics);

// The page command.
nlohmann::json set_analytics_ctx(const std::string& app_id, const std::string& sid,
                                 Analytics& analytics);

}  // namespace tenvar::analytics
