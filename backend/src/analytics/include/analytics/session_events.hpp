#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tenvar::analytics {

// What process control tells analytics about a VPN session. Calls never fail
// and answer nothing the caller looks at.
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  virtual void start_session(const std::string& server, const std::string& proto,
                             const std::string& source, const std::filesystem::path& crash_log) = 0;
  virtual void end_session(const std::string& reason, std::optional<std::int32_t> exit_code) = 0;
  virtual void report_crash(std::int32_t exit_code) = 0;
};

}  // namespace tenvar::analytics
