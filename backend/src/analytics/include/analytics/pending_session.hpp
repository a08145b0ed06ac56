#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tenvar::analytics {

// The open VPN session as kept on disk, so a killed run can still be reported.
struct PendingSession {
  std::string app_id;
  std::string sid;
  std::string server;
  std::string proto;
  std::string source;
  std::int64_t start_unix = 0;
  std::int64_t last_alive = 0;

  bool operator==(const PendingSession&) const = default;
};

// All seven keys with their types (others ignored, none repeated), or an array
// of the seven values in field order; nullopt otherwise.
[[nodiscard]] std::optional<PendingSession> parse_pending_session(std::string_view text);

// Compact object, keys in field order.
[[nodiscard]] std::string pending_session_text(const PendingSession& session);

}  // namespace tenvar::analytics
