#pragma once

// Sending cases every system's HTTP client must pass alike. Each takes an
// Analytics that sends to the given capture (in the caller's thread unless
// said otherwise); the system's own test sets it up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/data_files.hpp"
#include "http_capture.hpp"
#include "log_capture.hpp"

namespace tenvar::testing {

inline void expect_one_compact_sorted_envelope_per_event(analytics::Analytics& analytics,
                                                         const HttpCapture& server) {
  using nlohmann::json;
  LogCapture logs;
  const auto before = analytics::unix_now();
  analytics.track_event("app1", "sid1", "vpn_crash", {{"zeta", 1}, {"alpha", "x"}});
  analytics.track_event("app1", "sid1", "second", json::object());
  const auto after = analytics::unix_now();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/Analitica/api/analytics.php");
  EXPECT_EQ(requests[0].content_type, "application/json");
  const auto t = json::parse(requests[0].body)["events"][0]["t"];
  ASSERT_TRUE(t.is_number_integer());
  EXPECT_GE(t.get<std::int64_t>(), before);
  EXPECT_LE(t.get<std::int64_t>(), after);
  EXPECT_EQ(requests[0].body,
            R"({"app_id":"app1","events":[{"data":{"alpha":"x","zeta":1},"event":"vpn_crash",)"
            R"("t":)" +
                t.dump() + R"(,"url":"app://native/windows"}],"session_id":"sid1"})");
  EXPECT_EQ(json::parse(requests[1].body)["events"].size(), 1u);
  EXPECT_EQ(json::parse(requests[1].body)["events"][0]["event"], "second");
  EXPECT_EQ(log_lines(logs),
            std::vector<std::string>(2, "tenvar_win::analytics info [analytics] sent (200 OK)"));
}

// `server` answers 500.
inline void expect_an_error_status_delivered_without_retry(analytics::Analytics& analytics,
                                                           const HttpCapture& server) {
  LogCapture logs;
  analytics.track_event("a", "s", "vpn_session_start", nlohmann::json::object());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(log_lines(logs),
            std::vector<std::string>{
                "tenvar_win::analytics info [analytics] sent (500 Internal Server Error)"});
}

// `analytics` sends to an origin nothing listens on; the one line logged is
// the system's own reason.
inline void expect_a_failed_connection_logged(analytics::Analytics& analytics,
                                              const ::testing::Matcher<std::string>& line) {
  LogCapture logs;
  analytics.track_event("a", "s", "e", nlohmann::json::object());
  const auto lines = log_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], line);
}

// `slow` answers after 9.5 s. A bound on when the warning comes, not a speed
// goal: the 8-second limit must cut it. The line logged is matched by `line`.
inline void expect_a_late_answer_timed_out(analytics::Analytics& analytics, const HttpCapture& slow,
                                           const ::testing::Matcher<std::string>& line) {
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  analytics.track_event("a", "s", "e", nlohmann::json::object());
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(slow.requests().size(), 1u);
  const auto lines = log_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("tenvar_win::analytics warning [analytics] send failed: "))
      << lines[0];
  EXPECT_NE(lines[0].find("timed out"), std::string::npos) << lines[0];
  EXPECT_THAT(lines[0], line);
  EXPECT_GE(elapsed, std::chrono::milliseconds(7500));
  EXPECT_LT(elapsed, std::chrono::seconds(15));
}

// `analytics` sends on its own worker, as the application does.
inline void expect_the_own_worker_to_send_in_order(analytics::Analytics& analytics,
                                                   HttpCapture& server) {
  constexpr int k_events = 40;
  for (int i = 0; i < k_events; ++i)
    analytics.track_event("a", "s", "e" + std::to_string(i), {{"i", i}});
  // One send after another: under Wine on a loaded machine a few a second.
  auto requests = server.wait_for(k_events, std::chrono::seconds(120));
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(k_events));
  for (int i = 0; i < k_events; ++i)
    EXPECT_EQ(nlohmann::json::parse(requests[i].body)["events"][0]["event"],
              "e" + std::to_string(i));
}

}  // namespace tenvar::testing
