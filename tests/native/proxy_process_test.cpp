/*
 * Tests the proxy-client commands (start, stop, status and writing the INI) against a scripted
 * child whose exit code, delay and standard error come from the TENVAR_FAKE_* environment
 * variables. The ProcessControl fixture plugs a temporary working folder and an environment setter
 * into the shared ProcessControlCases, whose helpers (configure, start, stop, status, analytics,
 * vpn, manager) the tests drive. Each test clears the variables first and stops any client last,
 * so neither a script nor a child carries over to the next test. The checks cover exit reporting,
 * killing only the user's own orphans, refusing a connect while a client runs, and agreement of
 * slot, connection state and analytics session under concurrent commands.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "commands/proxy_config.hpp"
#include "commands/proxy_process.hpp"
#include "platform/executable_path.hpp"
#include "platform/job.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "support/log_capture.hpp"
#include "support/orphan.hpp"
#include "support/process_control_cases.hpp"
#include "support/process_probe.hpp"
#include "support/recording_analytics.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::alive;
using testing::eventually;
inline std::string read(const fs::path& path) { return testing::read_file(path); }

// With the fake client: the exits, outputs and timings only it can script.
// What the real client can show is in proxy_process_real_test.cpp.
class ProcessControl : public testing::ProcessControlCases {
 protected:
  // The environment is process-wide and outlives a test, so a variable set by one test would
  // otherwise script the children of every later one.
  void SetUp() override {
    ::unsetenv("TENVAR_FAKE_EXIT");
    ::unsetenv("TENVAR_FAKE_DELAY_MS");
    ::unsetenv("TENVAR_FAKE_STDERR");
  }
  // Runs before the ScopedTmpdir member is destroyed, so a client left running is stopped before
  // its working folder goes away; the answer is not checked.
  void TearDown() override { (void)stop(); }

  // The shared cases take their config and log paths from here, so proxy_config.ini and the
  // proxy_*.log files all live in this test's own work folder.
  fs::path folder() const override { return tmp.work(); }
  // Overwrite is 1, so a later call replaces the earlier script rather than being ignored.
  void set_fake(const char* name, const std::string& value) override {
    ::setenv(name, value.c_str(), 1);
  }

  testing::ScopedTmpdir tmp;
};

// A binding that fails is logged as this system's layer words it, not with
// the steps of another system.
TEST(ProcessJob, AFailedBindingLogsTheStepThisSystemTook) {
  // The test process itself is not a child this code spawned, so the platform call must refuse it.
  const auto pid = static_cast<std::uint32_t>(::getpid());  // never a job-ready child
  // The platform layer is called first to learn its exact error text; the commands-level call must
  // then log that text and nothing else.
  auto refused = platform::bind_to_job(pid);
  ASSERT_FALSE(refused);
  testing::LogCapture logs;
  // Only the log line this wrapper writes is checked; its result is not used.
  bind_to_job(pid);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"tenvar_win::commands error " + refused.error().message});
}

TEST_F(ProcessControl, StartBeforeAnyConfigTouchesNothing) {
  expect_a_start_before_any_config_to_touch_nothing();
}

// The table of scripted exits comes from the shared cases; each must be reported once, by its
// code.
TEST_F(ProcessControl, OwnExitIsReportedOnceByItsCode) {
  expect_own_exits_reported(testing::k_own_exits);
}

TEST_F(ProcessControl, AFailedExitCarriesTheLastLineOfStandardError) {
  expect_own_exits_reported(testing::k_failed_exit_details);
}

// The first child exits on its own and nobody queries status, so its end stays unseen; the next
// start must replace it without an error or an extra report.
TEST_F(ProcessControl, StartAfterAnUnseenExitDropsTheOldChildSilently) {
  configure();
  ::setenv("TENVAR_FAKE_EXIT", "0", 1);
  // TENVAR_FAKE_EXIT is 0, so this child exits by itself right away.
  auto first = start("a");
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return !alive((*first)["pid"].get<std::uint32_t>()); }));
  ::unsetenv("TENVAR_FAKE_EXIT");
  auto second = start("b");
  ASSERT_TRUE(second) << second.error();
  // Only two analytics calls are allowed here, so any report for the dropped child would make a
  // third.
  EXPECT_EQ(analytics.calls().size(), 2u) << "no exit report for the dropped child";
  EXPECT_EQ(vpn.log_lines(), (std::vector<std::string>{"VPN подключён к a", "VPN подключён к b"}));
}

// The child has already exited with code 5, yet stop still answers success and ends the session as
// a user stop with no code ("-") rather than reporting the exit.
TEST_F(ProcessControl, StopOfAnAlreadyEndedChildIsAUserStop) {
  configure();
  ::setenv("TENVAR_FAKE_EXIT", "5", 1);
  auto started = start();
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually([&] { return !alive((*started)["pid"].get<std::uint32_t>()); }));
  EXPECT_EQ(stop().dump(), R"({"message":"proxy-client.exe успешно остановлен","success":true})");
  EXPECT_EQ(analytics.calls().back(), "end_session user -");
}

// One orphan runs as the current user and one under another uid, both on a shared config; a start
// must kill and log only the first.
TEST_F(ProcessControl, OnlyTheUsersOwnOrphansAreKilledBeforeAStart) {
  configure();
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe);
  // A copy another user may run.
  const fs::path open_folder = tmp.path() / "open";
  fs::create_directories(open_folder);
  fs::copy_file(exe->parent_path() / "proxy-client.exe", open_folder / "proxy-client.exe");
  // The other uid must be able to pass through the temporary root and the open folder to run the
  // copied client, so both get execute for group and others.
  for (const fs::path& f : {tmp.path(), open_folder})
    fs::permissions(f, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  // Left over from earlier runs, each on a config it can read.
  const fs::path open_ini = open_folder / "proxy_config.ini";
  fs::copy_file(folder() / "proxy_config.ini", open_ini);
  // Read-only for everyone, so the orphan under the other uid can read the config it is started
  // with.
  fs::permissions(open_ini, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  testing::Orphan ours(exe->parent_path() / "proxy-client.exe", std::nullopt,
                       {"-config", open_ini.string()});
  // Started under a different uid than the test, which makes it another user's process for the
  // start's orphan sweep.
  testing::Orphan theirs(open_folder / "proxy-client.exe", uid_t{65534},
                         {"-config", open_ini.string()});
  ASSERT_TRUE(ours.running());
  ASSERT_TRUE(theirs.running());

  testing::LogCapture logs;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(eventually([&] { return !ours.running(); }));
  EXPECT_TRUE(theirs.running()) << "another user's tunnel client was killed";
  auto lines = logs.lines();
  // Looks for the exact warning line naming that pid, so a warning for the wrong process or in
  // another wording does not count.
  auto warned = [&](pid_t pid) {
    return std::find(lines.begin(), lines.end(),
                     "tenvar_win::commands warning Убит осиротевший proxy-client.exe (PID " +
                         std::to_string(pid) + ")") != lines.end();
  };
  EXPECT_TRUE(warned(ours.pid()));
  EXPECT_FALSE(warned(theirs.pid()));
  // The new client must survive the sweep that ran just before it started.
  EXPECT_TRUE(alive((*started)["pid"].get<std::uint32_t>()));
}

// The page connects by writing the INI, then starting. With a client running
// both are refused alike, and the client keeps the logs it goes on writing
// into and the INI it was started with.
TEST_F(ProcessControl, AConnectWhileAClientRunsLeavesItsLogsAndItsConfigAlone) {
  ::setenv("TENVAR_FAKE_STDERR", "client output\n", 1);
  configure();
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  const fs::path ini = folder() / "proxy_config.ini";
  const fs::path out_log = folder() / "proxy_stdout.log";
  const fs::path err_log = folder() / "proxy_stderr.log";
  // Waits until the client has written its stderr, so the log files exist before their inodes are
  // recorded.
  ASSERT_TRUE(eventually([&] { return read(err_log) == "client output\n"; }));
  const std::string ini_text = read(ini);
  // Inode numbers catch a log that was deleted and recreated, which equal contents alone would
  // miss.
  struct stat out_before {
  }, err_before{};
  ASSERT_EQ(::stat(out_log.c_str(), &out_before), 0);
  ASSERT_EQ(::stat(err_log.c_str(), &err_before), 0);

  const ProxyConfig other{{{"vpn_mode", "proxy"}, {"remote_host", "203.0.113.7"}}};
  // Writing the INI is refused with the same message as a second start, and neither changes the
  // running client's files.
  auto written = write_proxy_config(other, manager);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Proxy client уже запущен");
  auto refused = start("203.0.113.7");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Proxy client уже запущен");

  EXPECT_EQ(read(ini), ini_text);
  EXPECT_EQ(read(err_log), "client output\n");
  struct stat out_after {
  }, err_after{};
  ASSERT_EQ(::stat(out_log.c_str(), &out_after), 0) << "the client's output file was deleted";
  ASSERT_EQ(::stat(err_log.c_str(), &err_after), 0) << "the client's error file was deleted";
  EXPECT_EQ(out_after.st_ino, out_before.st_ino);
  EXPECT_EQ(err_after.st_ino, err_before.st_ino);
  EXPECT_TRUE(alive((*started)["pid"].get<std::uint32_t>()));
  // The VPN record still names the server of the first start, not the refused one.
  EXPECT_EQ(vpn.current_server(), "198.51.100.1");

  // Once no client runs (stopped, or ended unseen), the connect goes ahead.
  (void)stop();
  // With the slot empty the write proceeds, and as the next check shows it also removes the old
  // client's logs.
  ASSERT_TRUE(write_proxy_config(other, manager));
  EXPECT_NE(read(ini).find("remote_host = 203.0.113.7\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(err_log)) << "the old client's logs are swept";
  ::setenv("TENVAR_FAKE_EXIT", "0", 1);
  // This client exits on its own with code 0; the write after it shows a child that ended unseen
  // no longer blocks a connect.
  auto ending = start("203.0.113.7");
  ASSERT_TRUE(ending) << ending.error();
  ASSERT_TRUE(eventually([&] { return !alive((*ending)["pid"].get<std::uint32_t>()); }));
  EXPECT_TRUE(write_proxy_config(other, manager));
}

// Analytics that takes its time, as real I/O does: the window in which a
// start's or a stop's bookkeeping could interleave with another command.
class SlowAnalytics final : public analytics::SessionEvents {
 public:
  // Sleeps before taking the lock, so the session flag changes late and a racing command can run
  // while a start's bookkeeping is still in progress.
  void start_session(const std::string&, const std::string&, const std::string&,
                     const std::filesystem::path&) override {
    pause();
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  void end_session(const std::string&, std::optional<std::int32_t>) override {
    pause();
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // A crash closes the session the same way an end does, so open() reads false after either.
  void report_crash(std::int32_t) override { end_session("crash", std::nullopt); }
  bool open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  static void pause() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }
  // Mutable so the const open() can lock it.
  mutable std::mutex mutex_;
  bool open_ = false;
};

// Starts, stops and status queries racing each other: once they are done,
// the slot, the connection state and the analytics session agree, every time.
TEST_F(ProcessControl, RacingStartsStopsAndQueriesAlwaysEndConsistent) {
  // Each round races a start, a stop and a status query (plus a second stop on even rounds), then
  // checks that the status answer, the VPN record and the session flag all agree.
  configure();
  SlowAnalytics slow;
  constexpr int k_rounds = 150;
  int inconsistent = 0;
  for (int round = 0; round < k_rounds; ++round) {
    std::vector<std::thread> threads;
    VpnSettings settings;
    settings.host = "h" + std::to_string(round);
    settings.mode = "vpn";
    // Threads capture settings and slow by reference; both outlive the threads because every
    // thread is joined before the round ends.
    threads.emplace_back([&] { (void)start_proxy_client(settings, manager, vpn, slow); });
    threads.emplace_back([&] { (void)stop_proxy_client(manager, vpn, slow); });
    threads.emplace_back([&] { (void)get_proxy_status(manager, slow); });
    if (round % 2 == 0) threads.emplace_back([&] { (void)stop_proxy_client(manager, vpn, slow); });
    for (auto& thread : threads) thread.join();

    const json seen = get_proxy_status(manager, slow);
    const bool running = seen["running"].get<bool>();
    const bool consistent = vpn.is_connected() == running &&
                            vpn.current_server().has_value() == running && slow.open() == running;
    if (!consistent) {
      ++inconsistent;
      ADD_FAILURE() << "round " << round << ": slot running " << running << ", connected "
                    << vpn.is_connected() << ", session open " << slow.open();
    }
    (void)stop_proxy_client(manager, vpn, slow);
    // Stops after four inconsistent rounds to keep the failure output short.
    if (inconsistent > 3) break;
  }
  EXPECT_EQ(inconsistent, 0);
}

// Six threads each run 15 commands chosen by (t + i) % 3, so at any step the threads are spread
// across start, stop and status; for example t = 1, i = 0 gives 1, a stop. Each child exits 0
// after a 20 ms delay, so its end can be seen through status or dropped by a later start.
TEST_F(ProcessControl, OverlappingCommandsKeepTheSlotConsistent) {
  configure();
  ::setenv("TENVAR_FAKE_EXIT", "0", 1);
  ::setenv("TENVAR_FAKE_DELAY_MS", "20", 1);
  constexpr int k_threads = 6;
  constexpr int k_rounds = 15;
  std::mutex mutex;
  std::multiset<std::uint32_t> reported_ends;
  std::set<std::uint32_t> started_pids;
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < k_rounds; ++i) {
        switch ((t + i) % 3) {
          case 0:
            if (auto r = start(); r) {
              std::lock_guard lock(mutex);
              started_pids.insert((*r)["pid"].get<std::uint32_t>());
            }
            break;
          case 1:
            (void)stop();
            break;
          default:
            // A status answer with a non-null exit_code counts as the report of that child's end.
            if (json s = status(); s.contains("exit_code") && !s["exit_code"].is_null()) {
              std::lock_guard lock(mutex);
              reported_ends.insert(s["pid"].get<std::uint32_t>());
            }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  (void)stop();
  // After the last stop the slot must be empty, in exactly this form.
  EXPECT_EQ(status().dump(), R"({"pid":null,"running":false})");
  EXPECT_FALSE(started_pids.empty());
  for (std::uint32_t pid : reported_ends) {
    // Each end must be reported at most once, and only for a pid this test started.
    EXPECT_EQ(reported_ends.count(pid), 1u) << "pid " << pid << " reported twice";
    EXPECT_TRUE(started_pids.contains(pid));
  }
  // No child may outlive the test, whether it was stopped, exited, or replaced.
  for (std::uint32_t pid : started_pids) EXPECT_FALSE(alive(pid)) << pid;
}

}  // namespace
}  // namespace tenvar::commands
