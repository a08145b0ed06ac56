// Analytics events over WinHTTP, against a local plain-HTTP server.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/data_files.hpp"
#include "repl_child.hpp"
#include "support/analytics_send_cases.hpp"
#include "support/http_capture.hpp"
#include "support/log_capture.hpp"
#include "win_support.hpp"

namespace tenvar::win32_testing {
namespace {

using nlohmann::json;
using testing::HttpCapture;

using ::testing::Eq;
using testing::log_lines;

// Events sent in the caller's thread, so they arrive in call order.
std::shared_ptr<analytics::Analytics> sending_to(const std::string& origin,
                                                 const ScratchFolder& folder) {
  // Each test gets its own scratch folder as the roaming folder, so the analytics files of one
  // test never reach another.
  analytics::AnalyticsOptions options;
  options.endpoint_origin = origin;
  // Running every task inline makes each send finish inside track_event, so requests reach the
  // server strictly in call order and can be checked as soon as the call returns.
  options.spawn = [](std::function<void()> task) { task(); };
  options.roaming_dir = folder.path();
  return analytics::load_analytics(std::move(options));
}

TEST(Win32AnalyticsSend, PostsOneCompactSortedEnvelopePerEvent) {
  ScratchFolder folder;
  HttpCapture server;
  // This case gives the origin with a trailing slash and the others without it, so both forms of
  // the endpoint are exercised.
  testing::expect_one_compact_sorted_envelope_per_event(*sending_to(server.origin() + "/", folder),
                                                        server);
}

TEST(Win32AnalyticsSend, AnErrorStatusCountsAsDeliveredWithoutRetry) {
  ScratchFolder folder;
  // The capture server answers every request with status 500.
  HttpCapture server(500);
  testing::expect_an_error_status_delivered_without_retry(*sending_to(server.origin(), folder),
                                                          server);
}

TEST(Win32AnalyticsSend, AFailedConnectionIsLoggedWithTheSystemsReason) {
  ScratchFolder folder;
  std::string closed_origin;
  { closed_origin = HttpCapture().origin(); }
  testing::expect_a_failed_connection_logged(
      *sending_to(closed_origin, folder),
      Eq("tenvar_win::analytics warning [analytics] send failed: A connection with the server "
         "could not be established (os error 12029)"));
}

TEST(Win32AnalyticsSend, AnAnswerLaterThanEightSecondsTimesOut) {
  ScratchFolder folder;
  // The answer is held 9.5 seconds, longer than the eight-second limit the test name states, so
  // the send must time out first.
  HttpCapture slow(200, std::chrono::milliseconds(9500));
  testing::expect_a_late_answer_timed_out(
      *sending_to(slow.origin(), folder), slow,
      Eq("tenvar_win::analytics warning [analytics] send failed: The operation timed out (os "
         "error 12002)"));
}

// As the application sends: on the analytics' own worker, in order.
TEST(Win32AnalyticsSend, TheOwnWorkerSendsEveryEventInOrder) {
  ScratchFolder folder;
  HttpCapture server;
  // No spawn is set here, so the analytics' own worker thread does the sending, as in the
  // application.
  analytics::AnalyticsOptions options;
  options.endpoint_origin = server.origin();
  options.roaming_dir = folder.path();
  testing::expect_the_own_worker_to_send_in_order(*analytics::load_analytics(std::move(options)),
                                                  server);
}

// An answer that would come after the end: the end cuts the send in flight
// and drops what waits, instead of waiting out the 8-second limit.
TEST(Win32AnalyticsSend, TheEndCutsTheSendInFlightShort) {
  ScratchFolder folder;
  HttpCapture slow(200, std::chrono::milliseconds(9500));
  analytics::AnalyticsOptions options;
  options.endpoint_origin = slow.origin();
  options.roaming_dir = folder.path();
  auto analytics = analytics::load_analytics(std::move(options));
  testing::LogCapture logs;
  // The first event is sent and the server is seen holding its request, so a send is in flight
  // when the second event is only queued.
  analytics->track_event("a", "s", "held", json::object());
  ASSERT_TRUE(eventually([&] { return slow.requests().size() >= 1; }));
  analytics->track_event("a", "s", "waiting", json::object());
  // Destroying the analytics must cancel the held send and drop the queued event: the server saw
  // one request, and the log shows the cancel and the one event left unsent.
  analytics.reset();
  EXPECT_EQ(slow.requests().size(), 1u);
  EXPECT_EQ(log_lines(logs),
            (std::vector<std::string>{
                "tenvar_win::analytics warning [analytics] send failed: The operation was "
                "canceled (os error 12017)",
                "tenvar_win::analytics warning [analytics] 1 events not sent at exit"}));
}

// The session road through the driver: the start and the user's stop of the
// tunnel client each reach the endpoint.
TEST(Win32AnalyticsSend, TheDriversSessionEventsReachTheEndpoint) {
  ScratchFolder temp;
  HttpCapture server;
  {
    // The driver is run as a child with its analytics sent to the capture server.
    ReplChild repl(temp.path(), {"--analytics-origin", server.origin()});
    ASSERT_TRUE(repl.started());
    EXPECT_EQ(repl.call("set_analytics_ctx", {{"appId", "app9"}, {"sid", "sid9"}})["ok"]["success"],
              true);
    // The config is generated first because start_proxy_client refuses to run without it.
    ASSERT_EQ(repl.call("generate_proxy_config",
                        {{"config", {{"settings", json::object()}}}})["ok"]["success"],
              true);
    const json settings = {{"host", "192.0.2.7"}, {"port", "443"},       {"key", "k"},
                           {"proxy", true},       {"proxyPort", "1080"}, {"mode", "proxy"}};
    ASSERT_TRUE(repl.call("start_proxy_client", {{"settings", settings}})["ok"]["pid"]
                    .is_number_unsigned());
    // The start event is awaited before the stop, so the two requests arrive in a known order.
    ASSERT_TRUE(eventually([&] { return server.requests().size() >= 1; }));
    EXPECT_EQ(repl.call("stop_proxy_client")["ok"]["success"], true);
    ASSERT_TRUE(eventually([&] { return server.requests().size() >= 2; }));
    // The driver must end with exit code 0.
    EXPECT_EQ(repl.finish(), std::optional<DWORD>(0));
  }
  // Requests are read after the block, once the child has ended.
  auto requests = server.requests();
  std::string bodies;
  for (const auto& request : requests) bodies += request.body + "\n";
  // All bodies go into the failure message, so a wrong count shows what arrived.
  ASSERT_EQ(requests.size(), 2u) << bodies;
  const auto start = json::parse(requests[0].body);
  const auto end = json::parse(requests[1].body);
  EXPECT_EQ(start["app_id"], "app9");
  EXPECT_EQ(start["session_id"], "sid9");
  EXPECT_EQ(start["events"][0]["event"], "vpn_session_start");
  EXPECT_EQ(start["events"][0]["data"]["server"], "192.0.2.7");
  EXPECT_EQ(end["events"][0]["event"], "vpn_session_end");
  EXPECT_EQ(end["events"][0]["data"]["end_reason"], "user");
  EXPECT_EQ(end["events"][0]["data"]["server"], "192.0.2.7");
}

}  // namespace
}  // namespace tenvar::win32_testing
