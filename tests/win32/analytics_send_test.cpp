// Analytics events over WinHTTP, against a local plain-HTTP server.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/data_files.hpp"
#include "http_capture.hpp"
#include "repl_child.hpp"
#include "support/log_capture.hpp"
#include "win_support.hpp"

namespace tenvar::win32_testing {
namespace {

using nlohmann::json;

// spdlog ends lines with CR LF here.
std::vector<std::string> log_lines(const testing::LogCapture& logs) {
  auto lines = logs.lines();
  for (auto& line : lines)
    if (line.ends_with('\r')) line.pop_back();
  return lines;
}

// Events sent in the caller's thread, so they arrive in call order.
std::shared_ptr<analytics::Analytics> sending_to(const std::string& origin,
                                                 const ScratchFolder& folder) {
  analytics::AnalyticsOptions options;
  options.endpoint_origin = origin;
  options.spawn = [](std::function<void()> task) { task(); };
  options.roaming_dir = folder.path();
  return analytics::load_analytics(std::move(options));
}

TEST(Win32AnalyticsSend, PostsOneCompactSortedEnvelopePerEvent) {
  ScratchFolder folder;
  HttpCapture server;
  auto analytics = sending_to(server.origin() + "/", folder);
  testing::LogCapture logs;
  const auto before = analytics::unix_now();
  analytics->track_event("app1", "sid1", "vpn_crash", {{"zeta", 1}, {"alpha", "x"}});
  analytics->track_event("app1", "sid1", "second", json::object());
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
  EXPECT_EQ(json::parse(requests[1].body)["events"][0]["event"], "second");
  EXPECT_EQ(log_lines(logs),
            std::vector<std::string>(2, "tenvar_win::analytics info [analytics] sent (200 OK)"));
}

TEST(Win32AnalyticsSend, AnErrorStatusCountsAsDeliveredWithoutRetry) {
  ScratchFolder folder;
  HttpCapture server(500);
  auto analytics = sending_to(server.origin(), folder);
  testing::LogCapture logs;
  analytics->track_event("a", "s", "vpn_session_start", json::object());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(log_lines(logs),
            std::vector<std::string>{
                "tenvar_win::analytics info [analytics] sent (500 Internal Server Error)"});
}

TEST(Win32AnalyticsSend, AFailedConnectionIsLoggedWithTheSystemsReason) {
  ScratchFolder folder;
  std::string closed_origin;
  { closed_origin = HttpCapture().origin(); }
  auto analytics = sending_to(closed_origin, folder);
  testing::LogCapture logs;
  analytics->track_event("a", "s", "e", json::object());
  EXPECT_EQ(log_lines(logs),
            std::vector<std::string>{"tenvar_win::analytics warning [analytics] send failed: A "
                                     "connection with the server could not be established (os "
                                     "error 12029)"});
}

// The 8-second limit must cut an answer that would come at 9.5 s.
TEST(Win32AnalyticsSend, AnAnswerLaterThanEightSecondsTimesOut) {
  ScratchFolder folder;
  HttpCapture slow(200, std::chrono::milliseconds(9500));
  auto analytics = sending_to(slow.origin(), folder);
  testing::LogCapture logs;
  analytics->track_event("a", "s", "e", json::object());
  EXPECT_EQ(slow.requests().size(), 1u);
  EXPECT_EQ(log_lines(logs),
            std::vector<std::string>{"tenvar_win::analytics warning [analytics] send failed: The "
                                     "operation timed out (os error 12002)"});
}

// As the application sends: on the analytics' own worker, in order.
TEST(Win32AnalyticsSend, TheOwnWorkerSendsEveryEventInOrder) {
  ScratchFolder folder;
  HttpCapture server;
  analytics::AnalyticsOptions options;
  options.endpoint_origin = server.origin();
  options.roaming_dir = folder.path();
  auto analytics = analytics::load_analytics(std::move(options));
  constexpr int k_events = 20;
  for (int i = 0; i < k_events; ++i)
    analytics->track_event("a", "s", "e" + std::to_string(i), {{"i", i}});
  ASSERT_TRUE(eventually([&] { return server.requests().size() >= k_events; }));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(k_events));
  for (int i = 0; i < k_events; ++i)
    EXPECT_EQ(json::parse(requests[i].body)["events"][0]["event"], "e" + std::to_string(i));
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
  analytics->track_event("a", "s", "held", json::object());
  ASSERT_TRUE(eventually([&] { return slow.requests().size() >= 1; }));
  analytics->track_event("a", "s", "waiting", json::object());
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
    ReplChild repl(temp.path(), {"--analytics-origin", server.origin()});
    ASSERT_TRUE(repl.started());
    EXPECT_EQ(repl.call("set_analytics_ctx", {{"appId", "app9"}, {"sid", "sid9"}})["ok"]["success"],
              true);
    ASSERT_EQ(repl.call("generate_proxy_config",
                        {{"config", {{"settings", json::object()}}}})["ok"]["success"],
              true);
    const json settings = {{"host", "192.0.2.7"}, {"port", "443"},       {"key", "k"},
                           {"proxy", true},       {"proxyPort", "1080"}, {"mode", "proxy"}};
    ASSERT_TRUE(repl.call("start_proxy_client", {{"settings", settings}})["ok"]["pid"]
                    .is_number_unsigned());
    ASSERT_TRUE(eventually([&] { return server.requests().size() >= 1; }));
    EXPECT_EQ(repl.call("stop_proxy_client")["ok"]["success"], true);
    ASSERT_TRUE(eventually([&] { return server.requests().size() >= 2; }));
    EXPECT_EQ(repl.finish(), std::optional<DWORD>(0));
  }
  auto requests = server.requests();
  std::string bodies;
  for (const auto& request : requests) bodies += request.body + "\n";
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
