/*
 * Runs the command driver built at COMMAND_REPL_PATH as a child process and sends it JSON command
 * lines as the page would. The analytics origin points either at a local capture server or at an
 * endpoint that accepts connections and never answers. Each test opens a session by setting the
 * context, generating a proxy config and starting the fake tunnel client. It then ends the session
 * by a stop, by a fake exit chosen through TENVAR_FAKE_EXIT, or by a hard kill. The captured posts
 * are unpacked into events, sorted by name, and checked together with the pending session file
 * under the temporary XDG data folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/runtime.hpp"
#include "support/dead_endpoint.hpp"
#include "support/http_capture.hpp"
#include "support/repl_child.hpp"
#include "support/scoped_tmpdir.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The driver with the analytics origin of the test's capture server.
struct Repl : tenvar::testing::ReplChild {
  Repl(const std::string& origin, const std::vector<std::string>& extra_env)
      : ReplChild(COMMAND_REPL_PATH, origin, extra_env) {}
  json call(const std::string& line) { return call_line(line); }
};

// Fixed settings for start_proxy_client; the host and mode come back in the events as server and
// proto.
const std::string k_settings =
    R"({"settings":{"host":"192.0.2.9","port":"443","key":"k","proxy":false,"proxyPort":"1080","mode":"vpn"}})";

struct AnalyticsRoad : ::testing::Test {
  std::vector<std::string> env(std::vector<std::string> more = {}) {
    // Points XDG_DATA_HOME into the test's temporary folder, so the child keeps its files under
    // tmp/data, where session_file looks; callers pass extra variables in more.
    more.push_back("XDG_DATA_HOME=" + (tmp.path() / "data").string());
    return more;
  }
  std::filesystem::path session_file() const {
    return tmp.path() / "data" / "com.tenvar.vpn.windows" / "tv_analytics_session.json";
  }
  // Opens a session with the fake tunnel client in the given driver.
  void connect(Repl& repl) {
    // The order matters: the context gives the events their ids, and the config is generated
    // before the client starts.
    ASSERT_EQ(repl.call(R"({"cmd":"set_analytics_ctx","args":{"appId":"app","sid":"s1"}})"),
              json::parse(R"({"ok":{"success":true}})"));
    ASSERT_EQ(
        repl.call(
            R"({"cmd":"generate_proxy_config","args":{"config":{"settings":{}}}})")["ok"]
                                                                                   ["success"],
        true);
    ASSERT_EQ(
        repl.call(R"({"cmd":"start_proxy_client","args":)" + k_settings + "}")["ok"]["success"],
        true);
  }
  // Polls the status until the child's end has been seen.
  json await_exit(Repl& repl) {
    // Polls up to 500 times, 20 ms apart (about 10 s), until exit_code is present and not null;
    // after that it returns null json, so the caller's comparison fails.
    for (int i = 0; i < 500; ++i) {
      json status = repl.call(R"({"cmd":"get_proxy_status"})");
      if (status["ok"].contains("exit_code") && !status["ok"]["exit_code"].is_null()) return status;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }
  // Each request body is one envelope holding a single event. The event's data gets its name under
  // "@event" and "app_id/session_id" under "@ids", so one comparison checks the data and the ids
  // together.
  std::vector<json> events() {
    std::vector<json> all;
    for (const auto& r : server.requests()) {
      json envelope = json::parse(r.body);
      json e = envelope["events"][0]["data"];
      e["@event"] = envelope["events"][0]["event"];
      e["@ids"] =
          envelope["app_id"].get<std::string>() + "/" + envelope["session_id"].get<std::string>();
      all.push_back(e);
    }
    // Ordered by name, so each test reads its events by position
    // (vpn_crash, vpn_session_end, vpn_session_start).
    std::sort(all.begin(), all.end(),
              [](const json& a, const json& b) { return a["@event"] < b["@event"]; });
    return all;
  }

  tenvar::testing::ScopedTmpdir tmp;
  tenvar::testing::HttpCapture server;
};

TEST_F(AnalyticsRoad, StartThenStopReportsAUserEnd) {
  Repl repl(server.origin(), env());
  connect(repl);
  EXPECT_TRUE(std::filesystem::exists(session_file()));
  EXPECT_EQ(repl.call(R"({"cmd":"stop_proxy_client"})")["ok"]["success"], true);
  // The session file exists only between the start and the stop.
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(repl.finish(), 0);

  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1],
            json::parse(R"({"@event":"vpn_session_start","@ids":"app/s1","platform":"windows",
                                     "proto":"vpn","server":"192.0.2.9","source":"app"})"));
  EXPECT_EQ(sent[0]["@event"], "vpn_session_end");
  EXPECT_EQ(sent[0]["end_reason"], "user");
  // The duration is only checked to be unsigned because the run length varies; an end by the user
  // carries no exit code.
  EXPECT_TRUE(sent[0]["duration_sec"].is_number_unsigned());
  EXPECT_FALSE(sent[0].contains("exit_code"));
}

TEST_F(AnalyticsRoad, AnExitWithZeroEndsWithProcessExit) {
  Repl repl(server.origin(), env({"TENVAR_FAKE_EXIT=0"}));
  connect(repl);
  ASSERT_EQ(await_exit(repl)["ok"]["exit_code"], 0);
  EXPECT_EQ(repl.finish(), 0);
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  // Exit 0 counts as a process exit, not a crash, so only the start and end events are posted.
  EXPECT_EQ(sent[0]["end_reason"], "process_exit");
  EXPECT_EQ(sent[0]["exit_code"], 0);
}

TEST_F(AnalyticsRoad, ACrashReportsTheLastBytesOfStderrThenEnds) {
  // 2499 + 2 + 1499 = 4000 bytes. The crash detail keeps the last 1500 bytes, which begin on the
  // second byte of the two-byte character, so that lone byte becomes U+FFFD followed by the 1499
  // 'b's.
  const std::string stderr_text = std::string(2499, 'a') + "\xD1\x8F" + std::string(1499, 'b');
  Repl repl(server.origin(), env({"TENVAR_FAKE_EXIT=1", "TENVAR_FAKE_STDERR=" + stderr_text}));
  connect(repl);
  ASSERT_EQ(await_exit(repl)["ok"]["exit_code"], 1);
  EXPECT_EQ(repl.finish(), 0);
  auto sent = events();
  // A crash adds a vpn_crash event before the session end, so there are three posts.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["@event"], "vpn_crash");
  EXPECT_EQ(sent[0]["exit_code"], 1);
  EXPECT_EQ(sent[0]["detail"], "\xEF\xBF\xBD" + std::string(1499, 'b'));
  EXPECT_EQ(sent[1]["@event"], "vpn_session_end");
  EXPECT_EQ(sent[1]["end_reason"], "crash");
  EXPECT_EQ(sent[1]["exit_code"], 1);
}

TEST_F(AnalyticsRoad, AKilledRunIsReportedAtTheNextStart) {
  {
    Repl repl(server.origin(), env());
    connect(repl);
    // The start event goes out on the analytics' worker; let it arrive before the kill.
    ASSERT_EQ(server.wait_for(1).size(), 1u);
    // The killed driver cannot delete its session file, so the file is left for the next start to
    // find.
    repl.kill_hard();
  }
  ASSERT_TRUE(std::filesystem::exists(session_file()));
  std::ifstream in(session_file());
  // The leftover record is kept so the expected duration can be computed from its own timestamps.
  const json left = json::parse(in);

  Repl next(server.origin(), env());
  // Any command works here: by the time it answers, the new driver has already reported and
  // deleted the leftover file.
  EXPECT_TRUE(next.call(R"({"cmd":"get_vpn_status"})").contains("ok"));
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(next.finish(), 0);
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  // The recovered end uses the record's ids, has no source field, and reports last_alive minus
  // start_unix as its duration.
  EXPECT_EQ(sent[0], (json{{"@event", "vpn_session_end"},
                           {"@ids", "app/s1"},
                           {"server", "192.0.2.9"},
                           {"proto", "vpn"},
                           {"platform", "windows"},
                           {"duration_sec", left["last_alive"].get<std::int64_t>() -
                                                left["start_unix"].get<std::int64_t>()},
                           {"end_reason", "killed_recovered"}}));
}

// Each start and stop sends an event; against a network that accepts and
// never answers, a burst of them outnumbers the command workers. The page's
// polls must still answer while every send is held, and the driver's end
// must not wait out the sends.
TEST_F(AnalyticsRoad, PageCommandsAnswerWhileADeadEndpointHoldsEverySend) {
  tenvar::testing::DeadEndpoint dead;
  Repl repl(dead.origin(), env());
  connect(repl);
  // Waits until the start event's connection is accepted, so one send is already being held.
  ASSERT_TRUE(dead.wait_accepted(1));
  // As many starts as the driver's runtime has task workers, each with a stop.
  const std::size_t workers = tenvar::shell::Runtime::default_task_workers();
  for (std::size_t i = 0; i < workers; ++i) {
    ASSERT_EQ(repl.call(R"({"cmd":"stop_proxy_client"})")["ok"]["success"], true);
    ASSERT_EQ(
        repl.call(R"({"cmd":"start_proxy_client","args":)" + k_settings + "}")["ok"]["success"],
        true);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(repl.call(R"({"cmd":"get_proxy_status"})")["ok"]["running"], true);
    EXPECT_TRUE(repl.call(R"({"cmd":"get_traffic"})").contains("ok"));
    EXPECT_TRUE(repl.call(R"({"cmd":"get_vpn_status"})").contains("ok"));
  }
  // Answered while the first send is still held: none has yet given up.
  EXPECT_EQ(dead.closed(), 0u);
  // Only one connection is ever accepted, so the later events wait in the queue instead of opening
  // connections of their own.
  EXPECT_EQ(dead.accepted(), 1u) << "the events go out one at a time";
  EXPECT_EQ(repl.call(R"({"cmd":"stop_proxy_client"})")["ok"]["success"], true);
  EXPECT_EQ(repl.finish(), 0);
  EXPECT_EQ(dead.accepted(), 1u) << "events still queued at the end were sent";
}

// This record lacks server, proto, source and times, so it is not a valid pending session: the
// next driver removes it and posts nothing.
TEST_F(AnalyticsRoad, AnInvalidLeftoverFileIsDeletedWithoutAnEvent) {
  std::filesystem::create_directories(session_file().parent_path());
  std::ofstream(session_file()) << R"({"app_id":"a","sid":"s"})";
  Repl repl(server.origin(), env());
  EXPECT_TRUE(repl.call(R"({"cmd":"get_vpn_status"})").contains("ok"));
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(repl.finish(), 0);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
