#pragma once

#include "analytics/session_events.hpp"

namespace tenvar::analytics {

// The managed analytics state. Sessions are not recorded yet: it accepts the
// session calls and keeps nothing.
class Analytics final : public SessionEvents {
 public:
  void start_session(const std::string& server, const std::string& proto, const std::string& source,
                     const std::filesystem::path& crash_log) override;
  void end_session(const std::string& reason, std::optional<std::int32_t> exit_code) override;
  void report_crash(std::int32_t exit_code) override;
};

}  // namespace tenvar::analytics
