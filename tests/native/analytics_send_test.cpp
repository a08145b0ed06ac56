/*
 * Checks how analytics events reach the collector over HTTP: one compact envelope per event, error
 * answers counted as delivered, failures and timeouts logged, events without a session id skipped,
 * and sends made one at a time on a single worker. Most cases hand an Analytics object to shared
 * helpers from analytics_send_cases. The object comes from the harness, from sending_to (tasks run
 * inline in the caller) or from own_worker_sending_to (the analytics' own worker). LogCapture
 * collects the warning lines so their exact text can be compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "analytics/data_files.hpp"
#include "support/analytics_harness.hpp"
#include "support/analytics_send_cases.hpp"
#include "support/dead_endpoint.hpp"
#include "support/log_capture.hpp"

namespace {

using nlohmann::json;
using tenvar::testing::AnalyticsHarness;
using tenvar::testing::HttpCapture;
using tenvar::testing::LogCapture;
using ::testing::_;
using ::testing::StartsWith;

TEST(AnalyticsSend, PostsOneCompactSortedEnvelopePerEvent) {
  AnalyticsHarness h;
  tenvar::testing::expect_one_compact_sorted_envelope_per_event(*h.analytics, h.server);
}

TEST(AnalyticsSend, AnErrorStatusCountsAsDeliveredWithoutRetry) {
  // The harness is given a status of 500, so each post gets an error answer.
  AnalyticsHarness h(std::chrono::seconds(1200), 500);
  tenvar::testing::expect_an_error_status_delivered_without_retry(*h.analytics, h.server);
}

// Sent in the caller's thread, with no roaming folder of the test's own.
std::shared_ptr<tenvar::analytics::Analytics> sending_to(const std::string& origin) {
  tenvar::analytics::AnalyticsOptions options;
  options.endpoint_origin = origin;
  // Running each spawned task at once makes every send finish before the call that queued it
  // returns, so the helper can read the log straight away.
  options.spawn = [](std::function<void()> task) { task(); };
  return tenvar::analytics::load_analytics(options);
}

TEST(AnalyticsSend, FailuresAreLoggedWithCurlsText) {
  std::string closed_origin;
  {
    HttpCapture gone;
    closed_origin = gone.origin();
  }
  tenvar::testing::ScopedTmpdir tmp;
  // The expected warning has a fixed prefix followed by curl's own error text.
  tenvar::testing::expect_a_failed_connection_logged(
      *sending_to(closed_origin),
      StartsWith("tenvar_win::analytics warning [analytics] send failed: Failed to connect"));
}

TEST(AnalyticsSend, AnAnswerLaterThanEightSecondsTimesOut) {
  tenvar::testing::ScopedTmpdir tmp;
  // The server answers after 9.5 s, past the 8-second limit, so the send must give up.
  HttpCapture slow(200, std::chrono::milliseconds(9500));
  tenvar::testing::expect_a_late_answer_timed_out(*sending_to(slow.origin()), slow, _);
}

TEST(AnalyticsSend, AnEmptySessionIdSkipsTheEventWithAWarning) {
  AnalyticsHarness h;
  LogCapture logs;
  tenvar::analytics::set_analytics_ctx("app", "", *h.analytics);
  // With an empty sid, the start and the end each skip their post and log one warning.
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
  // Leaving spawn unset sends on the analytics' own worker.
  tenvar::analytics::AnalyticsOptions options;
  options.endpoint_origin = origin;
  return tenvar::analytics::load_analytics(options);
}

TEST(AnalyticsSend, TheOwnWorkerSendsEveryEventInOrder) {
  tenvar::testing::ScopedTmpdir tmp;
  HttpCapture server;
  tenvar::testing::expect_the_own_worker_to_send_in_order(*own_worker_sending_to(server.origin()),
                                                          server);
}

// A network that never answers holds the one sender, not the caller: a burst
// beyond the queue's bound is queued or dropped at once, and the end neither
// sends what waits nor waits out the 8-second limit of the send in flight.
TEST(AnalyticsSend, ADeadEndpointHoldsOnlyTheSenderAndTheEndCutsItShort) {
  tenvar::testing::ScopedTmpdir tmp;
  tenvar::testing::DeadEndpoint dead;
  auto analytics = own_worker_sending_to(dead.origin());
  LogCapture logs;
  // The first event takes the single sender, and the dead endpoint then holds its connection open.
  analytics->track_event("a", "s", "first", json::object());
  ASSERT_TRUE(dead.wait_accepted(1));
  // The first event is already off the queue, so k_capacity events of the burst fit and the last 5
  // are dropped, as the log counts below confirm.
  const std::size_t burst = tenvar::analytics::EventQueue::k_capacity + 5;
  for (std::size_t i = 0; i < burst; ++i) analytics->track_event("a", "s", "e", json::object());
  EXPECT_EQ(dead.accepted(), 1u) << "one send at a time";
  EXPECT_EQ(dead.closed(), 0u);

  // Releasing the analytics starts its end: the k_capacity queued events are logged as not sent,
  // and the held connection is closed.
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
