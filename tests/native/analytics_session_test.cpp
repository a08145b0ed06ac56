/*
 * Drives Analytics directly through the harness to check the session lifecycle. start_session
 * writes the pending record and posts vpn_session_start; end_session and report_crash post their
 * events and delete the record. A heartbeat keeps refreshing last_alive, and recover_killed_run
 * turns a leftover record into a killed_recovered end. Events are read back from the harness's
 * captured envelopes with the envelope ids folded in, and compared with objects built by
 * start_event and end_event. The last case shows that one throwing operation under the state mutex
 * leaves later operations working.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "analytics/data_files.hpp"
#include "support/analytics_harness.hpp"
#include "support/log_capture.hpp"

namespace {

using nlohmann::json;
using tenvar::analytics::AnalyticsState;
using tenvar::testing::AnalyticsHarness;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Unlike the version in the files test, this creates no folders, so it writes only into the
// harness's existing data folder.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The event's name and data, with the envelope's ids folded in as "@app"/"@sid".
json event_of(const json& envelope) {
  json e = envelope["events"][0]["data"];
  e["@event"] = envelope["events"][0]["event"];
  e["@app"] = envelope["app_id"];
  e["@sid"] = envelope["session_id"];
  return e;
}

std::vector<json> events(const AnalyticsHarness& h) {
  std::vector<json> all;
  for (const auto& envelope : h.envelopes()) all.push_back(event_of(envelope));
  return all;
}

// The fields every start posts: the ids match the context set in SetUp, and proto and source match
// the tests' calls.
json start_event(const std::string& server) {
  return {{"@event", "vpn_session_start"},
          {"@app", "app"},
          {"@sid", "s1"},
          {"server", server},
          {"proto", "vpn"},
          {"platform", "windows"},
          {"source", "app"}};
}

json end_event(const std::string& server, const std::string& reason,
               std::optional<int> exit_code = std::nullopt) {
  // The expected duration is 0, which these short sessions are expected to report.
  json e{{"@event", "vpn_session_end"},
         {"@app", "app"},
         {"@sid", "s1"},
         {"server", server},
         {"proto", "vpn"},
         {"platform", "windows"},
         {"duration_sec", 0},
         {"end_reason", reason}};
  // exit_code is added only when one is given, as the end event omits it otherwise.
  if (exit_code) e["exit_code"] = *exit_code;
  return e;
}

struct SessionTest : ::testing::Test {
  // Every SessionTest starts with a context, so events carry "app" and "s1" and are not skipped
  // for lacking a session id.
  void SetUp() override { tenvar::analytics::set_analytics_ctx("app", "s1", *h.analytics); }
  AnalyticsHarness h;
};

TEST_F(SessionTest, StartWritesTheFileAndEndDeletesItAndReports) {
  h.analytics->start_session("h1", "vpn", "app", h.tmp.path() / "err.log");
  const auto file = json::parse(read_file(h.session_file()));
  ASSERT_TRUE(file.is_object());
  // Parsing again as ordered_json keeps the file's key order, so the written field order can be
  // checked.
  const auto record = nlohmann::ordered_json::parse(read_file(h.session_file()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_id", "sid", "server", "proto", "source",
                                            "start_unix", "last_alive"}));
  EXPECT_EQ(record["app_id"], "app");
  EXPECT_EQ(record["server"], "h1");
  // A fresh record has last_alive equal to start_unix.
  EXPECT_EQ(record["start_unix"], record["last_alive"]);

  h.analytics->end_session("user", std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(h.session_file()));
  auto sent = events(h);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], start_event("h1"));
  EXPECT_EQ(sent[1], end_event("h1", "user"));
  EXPECT_TRUE(sent[1]["duration_sec"].is_number_unsigned());
}

TEST_F(SessionTest, EndCarriesTheExitCodeOnlyWhenGiven) {
  h.analytics->start_session("h1", "vpn", "app", {});
  h.analytics->end_session("process_exit", 0);
  ASSERT_EQ(events(h).size(), 2u);
  EXPECT_EQ(events(h)[1], end_event("h1", "process_exit", 0));
}

TEST_F(SessionTest, ASecondStartEndsTheOpenSessionFirst) {
  h.analytics->start_session("first", "vpn", "app", {});
  // The second start first ends the open session with process_exit, then starts the new one, and
  // the record now names the second server.
  h.analytics->start_session("second", "vpn", "app", {});
  auto sent = events(h);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], end_event("first", "process_exit"));
  EXPECT_EQ(sent[2], start_event("second"));
  EXPECT_EQ(json::parse(read_file(h.session_file()))["server"], "second");
}

TEST_F(SessionTest, EndAndCrashWithoutASessionDoNothing) {
  // The planted text survives byte for byte: with no open session, neither call touches the record
  // or posts anything.
  write_file(h.session_file(), "left by someone");
  h.analytics->end_session("user", std::nullopt);
  h.analytics->report_crash(3);
  EXPECT_TRUE(h.server.requests().empty());
  EXPECT_EQ(read_file(h.session_file()), "left by someone");
}

TEST_F(SessionTest, ACrashSendsTheLogTailThenEndsWithCrash) {
  // This is the same 4000-byte log as in the driver test, so the last 1500 bytes start
  // mid-character and give U+FFFD then 1499 'b's. A 200-byte log is sent whole, and a missing log
  // gives an empty detail.
  const std::string cut_start = std::string(2499, 'a') + "\xD1\x8F" + std::string(1499, 'b');
  struct Case {
    const char* name;
    std::optional<std::string> log;
    std::string detail;
  };
  const Case cases[] = {
      {"4,000 bytes, a character cut at the window", cut_start,
       "\xEF\xBF\xBD" + std::string(1499, 'b')},
      {"200 bytes", std::string(200, 'x'), std::string(200, 'x')},
      {"no log file", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh harness so that events from earlier cases are not counted.
    AnalyticsHarness fresh;
    tenvar::analytics::set_analytics_ctx("app", "s1", *fresh.analytics);
    const auto log = fresh.tmp.path() / "proxy_stderr.log";
    if (c.log) write_file(log, *c.log);
    fresh.analytics->start_session("h1", "vpn", "app", log);
    fresh.analytics->report_crash(1);
    auto sent = events(fresh);
    // The three posts are the start, the crash, and then the crash end carrying the exit code.
    ASSERT_EQ(sent.size(), 3u) << c.name;
    EXPECT_EQ(sent[1], (json{{"@event", "vpn_crash"},
                             {"@app", "app"},
                             {"@sid", "s1"},
                             {"server", "h1"},
                             {"proto", "vpn"},
                             {"platform", "windows"},
                             {"exit_code", 1},
                             {"detail", c.detail}}))
        << c.name;
    EXPECT_EQ(sent[2], end_event("h1", "crash", 1)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(fresh.session_file())) << c.name;
  }
}

// A start that runs while the crash event goes out (no lock is held then) must
// open a new session, not be ended as the crash.
TEST_F(SessionTest, AStartDuringACrashReportKeepsItsSession) {
  h.analytics->start_session("first", "vpn", "app", {});
  // The hook on the crash report's send starts a new session between the crash event and the crash
  // end.
  h.before_send = [this] { h.analytics->start_session("second", "vpn", "app", {}); };
  h.analytics->report_crash(2);
  h.analytics->end_session("user", std::nullopt);

  std::vector<json> ends;
  for (const auto& e : events(h))
    if (e["@event"] == "vpn_session_end") ends.push_back(e);
  ASSERT_EQ(ends.size(), 2u);
  // The crash end still names the first server, and the later user end closes the second session.
  EXPECT_EQ(ends[0], end_event("first", "crash", 2));
  EXPECT_EQ(ends[1], end_event("second", "user"));
}

// With no pause between cycles the heartbeat rewrites the file all the time;
// an end must still leave no file behind for the next start to report.
TEST(SessionHeartbeat, NoCycleWritesTheFileAfterTheEnd) {
  AnalyticsHarness h(std::chrono::seconds(0));
  tenvar::analytics::set_analytics_ctx("app", "s1", *h.analytics);
  // Fifty rounds, with a yield between start and end, give the heartbeat thread chances to run;
  // after each end, no record may remain.
  for (int i = 0; i < 50; ++i) {
    h.analytics->start_session("h", "vpn", "app", {});
    std::this_thread::yield();
    h.analytics->end_session("user", std::nullopt);
    ASSERT_FALSE(std::filesystem::exists(h.session_file())) << "round " << i;
  }
}

TEST(SessionHeartbeat, RefreshesLastAliveKeepingTheFilesOtherFields) {
  // The first cycle comes a second after the start, after the hand-written record.
  AnalyticsHarness h(std::chrono::seconds(1));
  tenvar::analytics::set_analytics_ctx("app", "s1", *h.analytics);
  h.analytics->start_session("h", "vpn", "app", {});
  const std::string by_hand =
      R"({"app_id":"x","sid":"y","server":"hand","proto":"p","source":"app","start_unix":1000,)"
      R"("last_alive":1000})";
  // The hand-written record replaces the one the start wrote. The heartbeat must update it in
  // place rather than rewrite it from memory.
  write_file(h.session_file(), by_hand);
  json seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Parsing without exceptions turns a read that catches the file mid-write into a discarded
    // value, and the loop tries again until the 10-second deadline.
    seen = json::parse(read_file(h.session_file()), nullptr, false);
    if (seen.is_object() && seen["server"] == "hand" && seen["last_alive"] > 1000) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(seen["server"], "hand");
  EXPECT_EQ(seen["start_unix"], 1000);
  // The five-second margin allows for the heartbeat interval and for scheduling delays.
  EXPECT_GE(seen["last_alive"].get<std::int64_t>(), tenvar::analytics::unix_now() - 5);
  h.analytics->end_session("user", std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(h.session_file()));
}

TEST(SessionHeartbeat, AFileDeletedDuringTheSessionStillEndsNormally) {
  AnalyticsHarness h(std::chrono::seconds(0));
  tenvar::analytics::set_analytics_ctx("app", "s1", *h.analytics);
  h.analytics->start_session("h", "vpn", "app", {});
  // Removing the record mid-session must not stop the end event from being posted.
  std::filesystem::remove(h.session_file());
  h.analytics->end_session("user", std::nullopt);
  ASSERT_EQ(events(h).size(), 2u);
  EXPECT_EQ(events(h)[1], end_event("h", "user"));
}

TEST(KilledRunRecovery, ReportsUnderTheFilesIdsAndDeletesIt) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<json> event;  // nullopt: no event
    bool file_stays;
  };
  // The expected event uses the record's app id and sid "fs", not the context's ids.
  auto recovered = [](const std::string& app, std::uint64_t duration) {
    return json{{"@event", "vpn_session_end"},
                {"@app", app},
                {"@sid", "fs"},
                {"server", "h9"},
                {"proto", "zrk"},
                {"platform", "windows"},
                {"duration_sec", duration},
                {"end_reason", "killed_recovered"}};
  };
  auto record = [](const std::string& app, int start, int alive) {
    return R"({"app_id":")" + app + R"(","sid":"fs","server":"h9","proto":"zrk","source":"app",)" +
           R"("start_unix":)" + std::to_string(start) + R"(,"last_alive":)" +
           std::to_string(alive) + "}";
  };
  // Durations: 2200 - 1000 = 1200, and a last_alive of 900, below the start of 1000, gives 0. An
  // empty app id is reported under the fixed default id. Unparsable JSON is deleted without an
  // event, while bytes that are not UTF-8 leave the file in place.
  const Case cases[] = {
      {"alive 1200 s", record("fa", 1000, 2200), recovered("fa", 1200), false},
      {"last_alive below start", record("fa", 1000, 900), recovered("fa", 0), false},
      {"empty app id", record("", 1000, 1001), recovered("a61c0b4e29d8f375", 1), false},
      {"not json", "{\"app_id\":", std::nullopt, false},
      {"not utf-8", "\xff\xfe", std::nullopt, true},
  };
  for (const auto& c : cases) {
    AnalyticsHarness h;
    // The context differs from every record, which shows that recovery reports under the file's
    // ids.
    tenvar::analytics::set_analytics_ctx("ctx-app", "ctx-sid", *h.analytics);
    write_file(h.session_file(), c.file);
    tenvar::analytics::recover_killed_run(*h.analytics);
    auto sent = events(h);
    if (c.event) {
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent[0], *c.event) << c.name;
    } else {
      EXPECT_TRUE(sent.empty()) << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(h.session_file()), c.file_stays) << c.name;
  }
}

// One failure under the mutex costs that operation only: it is logged, and
// analytics carries on for the rest of the run.
TEST(AnalyticsFailure, AFailureUnderTheMutexIsLoggedAndLaterOperationsStillRun) {
  AnalyticsHarness h;
  tenvar::analytics::set_analytics_ctx("app", "s1", *h.analytics);
  tenvar::testing::LogCapture logs;
  // with_state returns false when the callback throws, and the error is logged with the
  // exception's message.
  EXPECT_FALSE(h.analytics->with_state([](AnalyticsState&) { throw std::runtime_error("boom"); }));
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "tenvar_win::analytics error [analytics] operation failed: boom"),
            lines.end());

  // After the failure, the context is still written and a session still starts and ends, with both
  // of its events posted.
  tenvar::analytics::set_analytics_ctx("other", "s2", *h.analytics);
  h.analytics->start_session("h", "vpn", "app", {});
  EXPECT_TRUE(std::filesystem::exists(h.session_file()));
  h.analytics->end_session("user", std::nullopt);
  EXPECT_EQ(read_file(h.data_dir() / "tv_analytics_ctx.json"), R"({"app_id":"other","sid":"s2"})");
  EXPECT_FALSE(std::filesystem::exists(h.session_file()));
  ASSERT_EQ(h.envelopes().size(), 2u);
  EXPECT_EQ(h.envelopes()[1]["events"][0]["event"], "vpn_session_end");
  // A callback that returns normally makes with_state report true.
  EXPECT_TRUE(h.analytics->with_state([](AnalyticsState&) {}));
}

}  // namespace
