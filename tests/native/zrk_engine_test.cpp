/*
 * Tests the ZRK engine's start, stop and status commands against a fake engine program, with each
 * test using a fixture that owns a temporary folder, the shared ProxyManager slot, a VpnManager
 * and a recording analytics sink. Every start goes through the same manager, vpn and analytics, so
 * later stop and status calls see its state. The fake prints its arguments into kx_stdout.log,
 * which lets a test compare exactly what the engine was handed. SetUp clears the exit-code
 * variables the fakes read, and TearDown stops whatever the slot still holds, so no engine
 * outlives its test.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "commands/proxy_config.hpp"
#include "commands/proxy_process.hpp"
#include "commands/working_folder.hpp"
#include "commands/zrk_engine.hpp"
#include "platform/executable_path.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/orphan.hpp"
#include "support/process_probe.hpp"
#include "support/recording_analytics.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::alive;
using testing::eventually;
// Wraps testing::read_file so the tests and their lambdas can call it unqualified.
inline std::string read(const fs::path& path) { return testing::read_file(path); }

// Exact whole-line match used where other log lines may come in between, so the order of lines is
// not checked.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One server the engine accepts (Base64 of "chacha20-ietf-poly1305:pw").
const std::string k_sub = "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw==@127.0.0.1:8388#nl-1";

// Every option is set, so the start prints all seven flags; limit 100 and port 1080 appear both in
// the printed arguments and in the reply's address.
KxArgs full_args() { return KxArgs{k_sub, "hw-1", "Desk top", "nl-1", 100, "127.0.0.1", 1080}; }

class Engine : public ::testing::Test {
 protected:
  // A previous test may have set these with setenv; clearing them lets the fakes run until they
  // are stopped.
  void SetUp() override {
    ::unsetenv("TENVAR_FAKE_KX_EXIT");
    ::unsetenv("TENVAR_FAKE_EXIT");
  }
  // The reply is dropped because only the kill and the freed slot matter here; on an empty slot a
  // stop still succeeds.
  void TearDown() override { (void)stop(); }

  fs::path folder() const { return tmp.work(); }
  std::uint32_t pid_of(const json& started) const { return started["pid"].get<std::uint32_t>(); }
  // Every start shares the fixture's manager, vpn and analytics, so the stop and status calls that
  // follow see its state.
  Result<json> start(const KxArgs& kx = full_args()) {
    return start_zrk_engine(kx, manager, vpn, analytics);
  }
  json stop() { return stop_proxy_client(manager, vpn, analytics); }
  json status() { return get_proxy_status(manager, analytics); }
  // The engine's arguments as it printed them into kx_stdout.log.
  std::string printed_arguments() {
    // The fake writes after it is spawned, so this waits for the log to be non-empty. EXPECT is
    // used because ASSERT cannot return from a function that returns a string; on a timeout the
    // empty text makes the caller's comparison fail as well.
    EXPECT_TRUE(eventually([&] { return !read(folder() / "kx_stdout.log").empty(); }));
    return read(folder() / "kx_stdout.log");
  }

  // The engine's logs are expected under tmp.work().
  testing::ScopedTmpdir tmp;
  ProxyManager manager;
  vpn_manager::VpnManager vpn;
  testing::RecordingAnalytics analytics;
};

// Checks the whole success path: the exact reply, a live pid, the arguments in flag order, a
// running status with a null exit code, the connected VPN and its server, one start_session naming
// the stderr log, and the first and last log lines.
TEST_F(Engine, StartRunsKxAndRecordsAZrkSession) {
  testing::LogCapture logs;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  std::uint32_t pid = pid_of(*started);
  // The comparison goes through dump(), so both objects are serialized with sorted keys and a
  // mismatch shows up as readable text.
  EXPECT_EQ(started->dump(), json({{"message", "Kx.exe успешно запущен, SOCKS5 на 127.0.0.1:1080"},
                                   {"pid", pid},
                                   {"success", true}})
                                 .dump());
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(printed_arguments(), "-sub\n" + k_sub +
                                     "\n-hwid\nhw-1\n-device\nDesk top\n-name\nnl-1\n-limit\n100\n"
                                     "-listen\n127.0.0.1\n-port\n1080\n");
  EXPECT_EQ(status().dump(),
            json({{"exit_code", nullptr}, {"pid", pid}, {"running", true}}).dump());

  EXPECT_TRUE(vpn.is_connected());
  EXPECT_EQ(vpn.current_server(), "nl-1");
  EXPECT_EQ(vpn.log_lines(),
            std::vector<std::string>{"ZRK-движок запущен, SOCKS5 на 127.0.0.1:1080"});
  // The session is opened with the server name, "zrk", "app" and the path of kx_stderr.log.
  EXPECT_EQ(analytics.calls(), std::vector<std::string>{"start_session nl-1 zrk app " +
                                                        (folder() / "kx_stderr.log").string()});

  // LogCapture starts recording only after its construction, so the start's lines are the only
  // ones; the first and last lines are fixed, and the middle ones are searched for.
  auto lines = logs.lines();
  const std::string pid_text = std::to_string(pid);
  EXPECT_EQ(lines.front(), "tenvar_win::commands info Starting Kx.exe (ZRK engine)");
  EXPECT_TRUE(contains(
      lines, "tenvar_win::commands info Kx logs: " + (folder() / "kx_stdout.log").string() + " / " +
                 (folder() / "kx_stderr.log").string()));
  // The job-object line names proxy-client.exe, the name of the shared slot's process, even for
  // Kx.
  EXPECT_TRUE(contains(lines, "tenvar_win::commands info proxy-client.exe (PID " + pid_text +
                                  ") привязан к Job Object"));
  EXPECT_EQ(lines.back(), "tenvar_win::commands info Kx.exe запущен с PID: " + pid_text +
                              " (SOCKS5 127.0.0.1:1080)");
}

// Each flag is left out when its text is empty or its port is 0, but -limit is always printed. The
// address in the message is listen and port joined verbatim, so an empty listen gives ":0".
TEST_F(Engine, OptionsArePassedOnlyWhenGivenButTheLimitAlways) {
  const struct {
    const char* name;
    KxArgs kx;
    std::string arguments;
    std::string address;
  } cases[] = {
      {"all empty, port 0", KxArgs{"", "", "", "", 0, "", 0}, "-limit\n0\n", ":0"},
      {"negative limit", KxArgs{"", "", "", "", -5, "127.0.0.1", 0},
       "-limit\n-5\n-listen\n127.0.0.1\n", "127.0.0.1:0"},
      {"smallest limit, highest port",
       KxArgs{"", "h", "", "", std::numeric_limits<std::int64_t>::min(), "", 65535},
       "-hwid\nh\n-limit\n-9223372036854775808\n-port\n65535\n", ":65535"},
      {"empty server, values verbatim", KxArgs{"a b", "", "\"q\"", "", 7, "", 1},
       "-sub\na b\n-device\n\"q\"\n-limit\n7\n-port\n1\n", ":1"},
  };
  // The stop at the end of each loop frees the slot; without it the next case's start would be
  // refused as already running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = start(c.kx);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["message"], "Kx.exe успешно запущен, SOCKS5 на " + c.address);
    EXPECT_EQ(printed_arguments(), c.arguments);
    // An empty server is still a server: empty text, not absent.
    EXPECT_EQ(vpn.current_server(), c.kx.server);
    EXPECT_EQ(vpn.log_lines().back(), "ZRK-движок запущен, SOCKS5 на " + c.address);
    (void)stop();
  }
}

// A second start is refused while the engine runs, and so is the tunnel client; after a stop the
// client runs and the engine is refused beside it.
TEST_F(Engine, IsRefusedWhileTheEngineOrTheTunnelClientRuns) {
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_FALSE(printed_arguments().empty());

  auto again = start(KxArgs{"", "", "", "other", 1, "", 0});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Движок уже запущен");
  // printed_arguments rereads the same file, so equality shows the refused start did not truncate
  // the log.
  EXPECT_EQ(read(folder() / "kx_stdout.log"), printed_arguments())
      << "a refused start leaves the running engine's logs alone";
  // The log still holds the first start's server, not the refused start's "other".
  EXPECT_NE(read(folder() / "kx_stdout.log").find("nl-1"), std::string::npos);
  EXPECT_TRUE(alive(pid_of(*engine)));
  EXPECT_EQ(status()["pid"], (*engine)["pid"]);
  EXPECT_EQ(vpn.current_server(), "nl-1");

  // The tunnel client's start meets the engine in the shared slot.
  ASSERT_TRUE(write_proxy_config(ProxyConfig{}, manager));
  VpnSettings settings;
  settings.host = "198.51.100.7";
  settings.mode = "vpn";
  auto client = start_proxy_client(settings, manager, vpn, analytics);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "Proxy client уже запущен");

  // The stop answers in the tunnel client's words even though the slot held the engine.
  ASSERT_EQ(stop()["message"], "proxy-client.exe успешно остановлен");
  client = start_proxy_client(settings, manager, vpn, analytics);
  ASSERT_TRUE(client) << client.error();
  auto beside_client = start();
  ASSERT_FALSE(beside_client);
  EXPECT_EQ(beside_client.error(), "Движок уже запущен");
  EXPECT_TRUE(alive(pid_of(*client)));
  // The three calls are the two successful starts and the stop between them.
  EXPECT_EQ(analytics.calls().size(), 3u) << "refusals open no session";
}

// Before it starts, the engine kills processes whose name equals Kx.exe without regard to case,
// but only those of the same user and not held by this application; longer or prefixed names
// survive.
TEST_F(Engine, OrphansNamedKxInAnyCaseAreKilledAndNoOthers) {
  // Copies others may run: the folder of their own is open to everyone.
  const fs::path shared = tmp.path() / "orphans";
  fs::create_directories(shared);
  // Group and others get only traversal on tmp.path(), so a process under another uid can reach
  // its copy of the program.
  fs::permissions(tmp.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Copies the fake engine under the given name, which may include a subfolder, and makes that
  // subfolder traversable.
  auto copy_named = [&](const std::string& name) {
    fs::path copy = shared / name;
    fs::create_directories(copy.parent_path());
    fs::copy_file(FAKE_KX_PATH, copy);
    fs::permissions(copy.parent_path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return copy;
  };
  struct Case {
    const char* name;
    fs::path program;
    std::optional<uid_t> as_user;
    bool killed;
  };
  Case cases[] = {{"KX.EXE", copy_named("KX.EXE"), std::nullopt, true},
                  {"kx.exe", copy_named("kx.exe"), std::nullopt, true},
                  {"kx.exe.bak", copy_named("kx.exe.bak"), std::nullopt, false},
                  {"akx.exe", copy_named("akx.exe"), std::nullopt, false},
                  // Another user's engine is that user's, not an orphan of ours.
                  {"another user's Kx.exe", copy_named("other/Kx.exe"), uid_t{65534}, false}};
  // Held by pointer so each Orphan keeps its address as the vector grows.
  std::vector<std::unique_ptr<testing::Orphan>> orphans;
  for (const Case& c : cases) {
    orphans.push_back(std::make_unique<testing::Orphan>(c.program, c.as_user,
                                                        std::vector<std::string>{"-sub", k_sub}));
    // Each orphan must be running before the start, or a later "not running" would prove nothing.
    ASSERT_TRUE(orphans.back()->running()) << c.name;
  }
  // A child this application started and still holds is no orphan either.
  platform::SpawnOptions own;
  // Named Kx.exe as well, but spawned and held here, so the sweep must spare it.
  own.program = copy_named("own/Kx.exe");
  own.args = {"-sub", k_sub};
  auto own_child = platform::spawn(std::move(own));
  ASSERT_TRUE(own_child) << own_child.error();

  testing::LogCapture logs;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  auto lines = logs.lines();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].killed) {
      // A kill can take effect after start returns, so this waits before the exact check below.
      EXPECT_TRUE(eventually([&] { return !orphans[i]->running(); }));
    }
    EXPECT_EQ(orphans[i]->running(), !cases[i].killed);
    // A warning carrying the pid is expected for exactly the killed cases and for no other.
    EXPECT_EQ(contains(lines, "tenvar_win::commands warning Убит осиротевший Kx.exe (PID " +
                                  std::to_string(orphans[i]->pid()) + ")"),
              cases[i].killed);
  }
  // try_wait succeeds with an empty optional while the child still runs; a value would mean it had
  // exited.
  auto own_state = own_child->try_wait();
  ASSERT_TRUE(own_state);
  EXPECT_FALSE(own_state->has_value()) << "the application's own child was killed";
  (void)own_child->kill();
  (void)own_child->wait();
  // The engine started after the sweep is still alive.
  EXPECT_TRUE(alive(pid_of(*started)));
}

// The stop is one for whatever the slot holds, in the same words.
TEST_F(Engine, AStopEndsTheEngineAsAUserStopInTheStopsOwnWords) {
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  // Captures only after the start, so the expected list holds the stop's two lines alone.
  testing::LogCapture logs;
  EXPECT_EQ(stop().dump(), R"({"message":"proxy-client.exe успешно остановлен","success":true})");
  EXPECT_FALSE(alive(pid_of(*started)));
  // A user stop ends the session with reason "user" and "-" in place of an exit code.
  EXPECT_EQ(analytics.calls().back(), "end_session user -");
  EXPECT_FALSE(vpn.is_connected());
  EXPECT_FALSE(vpn.current_server().has_value());
  EXPECT_EQ(vpn.log_lines().back(), "VPN отключён");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"tenvar_win::commands info Stopping proxy-client.exe",
                                      "tenvar_win::commands info proxy-client.exe остановлен"}));
  // A second stop still succeeds and reports that nothing was running.
  EXPECT_EQ(stop().dump(), R"({"message":"proxy-client.exe не был запущен","success":true})");
}

// The fake exits with the code taken from TENVAR_FAKE_KX_EXIT. The first status that sees the exit
// reports it and the last pid; code 0 ends the session as process_exit, while a nonzero code is
// reported as a crash.
TEST_F(Engine, ItsOwnExitIsReportedByTheStatusQuery) {
  const struct {
    const char* code;
    const char* analytics_call;
  } cases[] = {{"0", "end_session process_exit 0"}, {"3", "report_crash 3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ::setenv("TENVAR_FAKE_KX_EXIT", c.code, 1);
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    json ended;
    // The exit is observed only through a status query, so this polls status until exit_code turns
    // non-null.
    ASSERT_TRUE(eventually([&] {
      ended = status();
      return ended.contains("exit_code") && !ended["exit_code"].is_null();
    }));
    EXPECT_EQ(
        ended.dump(),
        json({{"exit_code", std::atoi(c.code)}, {"pid", pid_of(*started)}, {"running", false}})
            .dump());
    EXPECT_EQ(analytics.calls().back(), c.analytics_call);
    // The slot was emptied by the status that reported the exit, so the exit is reported once.
    EXPECT_EQ(status().dump(), R"({"pid":null,"running":false})");
    EXPECT_TRUE(vpn.is_connected()) << "only a stop clears the connection";
  }
}

TEST_F(Engine, AStartAfterAnUnseenExitDropsTheOldEngine) {
  ::setenv("TENVAR_FAKE_KX_EXIT", "0", 1);
  auto first = start();
  ASSERT_TRUE(first) << first.error();
  // Waits on the pid alone and never calls status, so the slot still holds the engine that exited.
  ASSERT_TRUE(eventually([&] { return !alive(pid_of(*first)); }));
  ::unsetenv("TENVAR_FAKE_KX_EXIT");
  auto second = start();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(alive(pid_of(*second)));
  // Both calls are start sessions; replacing an engine whose exit went unseen reports nothing for
  // it.
  EXPECT_EQ(analytics.calls().size(), 2u) << "the dropped engine's end is not reported";
}

// A log folder name another user took first stops nothing: the logs go into
// the folder of the user's own that stands in for it.
TEST_F(Engine, ALogFolderAnotherUserTookGivesWayToOneOfTheUsersOwn) {
  const fs::path taken = tmp.make_work();
  // Fails here unless the process has the right to change owners.
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  // The folder the engine actually used.
  const fs::path own = working_folder();
  EXPECT_NE(own, taken);
  EXPECT_TRUE(eventually([&] { return !read(own / "kx_stdout.log").empty(); }));
  EXPECT_TRUE(fs::is_empty(taken)) << "a log went into the other user's folder";
}

// Each case builds one file failure and returns the expected error text; the start must fail with
// that text and leave nothing behind: an empty status, no VPN connection, no analytics.
TEST_F(Engine, FileFailuresAnswerTheirTextsAndStartNothing) {
  const struct {
    const char* name;
    std::string (*prepare)(const testing::ScopedTmpdir& own);  // answers the expected error
    bool stdout_emptied;
  } cases[] = {
      {"log folder under a file",
       [](const testing::ScopedTmpdir& own) {
         // TMPDIR points at a regular file, so the log folder under it cannot be created
         // (ENOTDIR); the message names that folder as plain joined with work()'s last component.
         std::ofstream(own.path() / "plain");
         ::setenv("TMPDIR", (own.path() / "plain").c_str(), 1);
         return "Не удалось создать каталог логов: folder " +
                (own.path() / "plain" / own.work().filename()).string() + ": " +
                platform::os_error_text(ENOTDIR);
       },
       false},
      {"kx_stdout.log is a folder",
       [](const testing::ScopedTmpdir& own) {
         // kx_stdout.log exists as a folder, so opening it for writing fails with EISDIR.
         fs::create_directories(own.make_work() / "kx_stdout.log");
         return "Не удалось создать kx_stdout.log: " + platform::os_error_text(EISDIR);
       },
       false},
      {"kx_stderr.log is a folder",
       [](const testing::ScopedTmpdir& own) {
         fs::create_directories(own.make_work() / "kx_stderr.log");
         // stdout is created before stderr, so with stderr failing, "old" is already truncated to
         // empty by then.
         std::ofstream(own.work() / "kx_stdout.log") << "old";
         return "Не удалось создать kx_stderr.log: " + platform::os_error_text(EISDIR);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ScopedTmpdir per case, so one case's prepared failure does not reach the next.
    testing::ScopedTmpdir own;
    const std::string error = c.prepare(own);
    auto result = start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
    if (c.stdout_emptied) {
      EXPECT_EQ(read(own.work() / "kx_stdout.log"), "");
    }
    EXPECT_EQ(status().dump(), R"({"pid":null,"running":false})");
    EXPECT_FALSE(vpn.is_connected());
    EXPECT_TRUE(analytics.calls().empty());
  }
}

}  // namespace
}  // namespace tenvar::commands
