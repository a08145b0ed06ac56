#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "analytics/data_files.hpp"
#include "support/analytics_harness.hpp"
#include "support/log_capture.hpp"

namespace {

using nlohmann::json;
using tenvar::testing::AnalyticsHarness;
using tenvar::testing::HttpCapture;
using tenvar::testing::LogCapture;

TEST(AnalyticsSend, PostsOneCompactSortedEnvelopePerEvent) {
  AnalyticsHarness h;
  const auto before = tenvar::analytics::unix_now();
  h.analytics->track_event("app1", "sid1", "vpn_crash", {{"zeta", 1}, {"alpha", "x"}});
  h.analytics->track_event("app1", "sid1", "second", json::object());
  const auto after = tenvar::analytics::unix_now();

  auto requests = h.server.requests();
  ASSERT_EQ(requests.size(), 2u);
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
}

TEST(AnalyticsSend, AnErrorStatusCountsAsDeliveredWithoutRetry) {
  AnalyticsHarness h(std::chrono::seconds(1200), 500);
  LogCapture logs;
  h.analytics->track_event("a", "s", "vpn_session_start", json::object());
  EXPECT_EQ(h.server.requests().size(), 1u);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "tenvar_win::analytics info [analytics] sent (500 Internal Server Error)"});
}

TEST(AnalyticsSend, FailuresAreLoggedWithCurlsText) {
  std::string closed_origin;
  {
    HttpCapture gone;
    closed_origin = gone.origin();
  }
  tenvar::testing::ScopedTmpdir tmp;
  tenvar::analytics::AnalyticsOptions options;
  options.endpoint_origin = closed_origin;
  options.spawn = [](std::function<void()> task) { task(); };
  auto analytics = tenvar::analytics::load_analytics(options);
  LogCapture logs;
  analytics->track_event("a", "s", "e", json::object());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with(
      "tenvar_win::analytics warning [analytics] send failed: Failed to connect"))
      << logs.lines()[0];
}

// A bound on when the warning comes, not a speed goal: the 8-second limit must
// cut an answer that would come at 9.5 s.
TEST(AnalyticsSend, AnAnswerLaterThanEightSecondsTimesOut) {
  tenvar::testing::ScopedTmpdir tmp;
  HttpCapture slow(200, std::chrono::milliseconds(9500));
  tenvar::analytics::AnalyticsOptions options;
  options.endpoint_origin = slow.origin();
  options.spawn = [](std::function<void()> task) { task(); };
  auto analytics = tenvar::analytics::load_analytics(options);
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  analytics->track_event("a", "s", "e", json::object());
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(slow.requests().size(), 1u);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(
      logs.lines()[0].starts_with("tenvar_win::analytics warning [analytics] send failed: "))
      << logs.lines()[0];
  EXPECT_NE(logs.lines()[0].find("timed out"), std::string::npos) << logs.lines()[0];
  EXPECT_GE(elapsed, std::chrono::milliseconds(7500));
  EXPECT_LT(elapsed, std::chrono::seconds(15));
}

TEST(AnalyticsSend, AnEmptySessionIdSkipsTheEventWithAWarning) {
  AnalyticsHarness h;
  LogCapture logs;
  tenvar::analytics::set_analytics_ctx("app", "", *h.analytics);
  h.analytics->start_session("h", "vpn", "app", {});
  h.analytics->end_session("user", std::nullopt);
  EXPECT_TRUE(h.server.requests().empty());
  EXPECT_EQ(
      logs.lines(),
      (std::vector<std::string>{
          "tenvar_win::analytics warning [analytics] skip vpn_session_start — no session_id yet",
          "tenvar_win::analytics warning [analytics] skip vpn_session_end — no session_id yet"}));
  // The bookkeeping goes on regardless.
  EXPECT_FALSE(std::filesystem::exists(h.session_file()));
}

}  // namespace
