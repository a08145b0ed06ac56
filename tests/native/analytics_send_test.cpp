#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "analytics/data_files.hpp"
#include "support/analytics_harness.hpp"
#include "support/dead_endpoint.hpp"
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

// As the application sends: on the analytics' own worker, one event at a time.
std::shared_ptr<tenvar::analytics::Analytics> own_worker_sending_to(const std::string& origin) {
  tenvar::analytics::AnalyticsOptions options;
  options.endpoint_origin = origin;
  return tenvar::analytics::load_analytics(options);
}

TEST(AnalyticsSend, TheOwnWorkerSendsEveryEventInOrder) {
  tenvar::testing::ScopedTmpdir tmp;
  HttpCapture server;
  auto analytics = own_worker_sending_to(server.origin());
  constexpr int k_events = 40;
  for (int i = 0; i < k_events; ++i)
    analytics->track_event("a", "s", "e" + std::to_string(i), {{"i", i}});
  auto requests = server.wait_for(k_events);
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(k_events));
  for (int i = 0; i < k_events; ++i)
    EXPECT_EQ(json::parse(requests[i].body)["events"][0]["event"], "e" + std::to_string(i));
}

// A network that never answers holds the one sender, not the caller: a burst
// beyond the queue's bound is queued or dropped at once, and the end neither
// sends what waits nor waits out the 8-second limit of the send in flight.
TEST(AnalyticsSend, ADeadEndpointHoldsOnlyTheSenderAndTheEndCutsItShort) {
  tenvar::testing::ScopedTmpdir tmp;
  tenvar::testing::DeadEndpoint dead;
  auto analytics = own_worker_sending_to(dead.origin());
  LogCapture logs;
  analytics->track_event("a", "s", "first", json::object());
  ASSERT_TRUE(dead.wait_accepted(1));
  const std::size_t burst = tenvar::analytics::EventQueue::k_capacity + 5;
  for (std::size_t i = 0; i < burst; ++i) analytics->track_event("a", "s", "e", json::object());
  EXPECT_EQ(dead.accepted(), 1u) << "one send at a time";
  EXPECT_EQ(dead.closed(), 0u);

  analytics.reset();
  EXPECT_EQ(dead.accepted(), 1u) << "events still queued at the end were sent";
  EXPECT_TRUE(dead.wait_closed(1)) << "the send in flight was left open";
  const auto lines = logs.lines();
  const auto count = [&](const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  };
  EXPECT_EQ(count("tenvar_win::analytics warning [analytics] queue full, event dropped"), 5);
  EXPECT_EQ(
      count("tenvar_win::analytics warning [analytics] " +
            std::to_string(tenvar::analytics::EventQueue::k_capacity) + " events not sent at exit"),
      1);
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("tenvar_win::analytics warning [analytics] send failed: ");
  });
  ASSERT_NE(failed, lines.end());
  EXPECT_EQ(failed->find("timed out"), std::string::npos)
      << "the end waited for the send's own limit: " << *failed;
}

}  // namespace
