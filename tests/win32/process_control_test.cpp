// Starting, watching and stopping the tunnel client on Windows, in-process,
// with the fake client installed beside the test as proxy-client.exe.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "commands/companion_lookup.hpp"
#include "commands/proxy_config.hpp"
#include "commands/proxy_process.hpp"
#include "support/log_capture.hpp"
#include "support/process_control_cases.hpp"
#include "support/recording_analytics.hpp"
#include "win_support.hpp"

namespace tenvar::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using win32_testing::eventually;
using win32_testing::read_file;

// Children started by the code under test, the fake client among them, read these variables.
void set_env(const char* name, const std::string& value) {
  ::SetEnvironmentVariableA(name, value.c_str());
}
void unset_env(const char* name) { ::SetEnvironmentVariableA(name, nullptr); }

// A null handle, from an unknown id or refused access, counts as not alive; otherwise a zero-wait
// that does not see the end means running.
bool alive(std::uint32_t pid) {
  win32_testing::ProcessHandle process(pid, SYNCHRONIZE);
  return process.handle != nullptr && !process.ended_within(0);
}

using testing::log_lines;

class Win32ProcessControl : public testing::ProcessControlCases {
 protected:
  // The working folder lands under the scratch folder through TMP.
  void SetUp() override {
    // Clears fake-client controls another test may have left, so the fake runs with its defaults.
    for (const char* name : {"TENVAR_FAKE_EXIT", "TENVAR_FAKE_DELAY_MS", "TENVAR_FAKE_STDERR"})
      unset_env(name);
    // Saved here and put back in TearDown, since the environment is process-wide.
    saved_tmp_ = environment("TMP");
    saved_temp_ = environment("TEMP");
    set_env("TMP", scratch_.path().string());
    set_env("TEMP", scratch_.path().string());
  }
  // stop runs first so no client a test started outlives it; scratch_ is destroyed only after
  // TearDown.
  void TearDown() override {
    (void)stop();
    for (const char* name : {"TENVAR_FAKE_EXIT", "TENVAR_FAKE_DELAY_MS", "TENVAR_FAKE_STDERR"})
      unset_env(name);
    set_env("TMP", saved_tmp_);
    set_env("TEMP", saved_temp_);
  }
  // Empty when unset, or when the value does not fit, since the API then returns the size needed,
  // at least sizeof buffer.
  static std::string environment(const char* name) {
    char buffer[32768];
    const DWORD length = ::GetEnvironmentVariableA(name, buffer, sizeof buffer);
    return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
  }

  // Lands under scratch_ only because SetUp pointed TMP and TEMP there.
  fs::path folder() const override { return scratch_.path() / "tenvar"; }
  void set_fake(const char* name, const std::string& value) override { set_env(name, value); }

  win32_testing::ScratchFolder scratch_;
  std::string saved_tmp_;
  std::string saved_temp_;
};

TEST_F(Win32ProcessControl, StartBeforeAnyConfigTouchesNothing) {
  expect_a_start_before_any_config_to_touch_nothing();
}

TEST_F(Win32ProcessControl, StartRunsTheClientInAJobWithItsConfigAndRecordsTheConnection) {
  configure();
  testing::LogCapture logs;
  auto started = start("203.0.113.5", "vpn");
  ASSERT_TRUE(started) << started.error();
  const auto pid = (*started)["pid"].get<std::uint32_t>();
  EXPECT_EQ(started->dump(),
            json({{"message", "proxy-client.exe успешно запущен"}, {"pid", pid}, {"success", true}})
                .dump());
  EXPECT_TRUE(alive(pid));
  // The fake client echoes its arguments one per CR LF line to standard output, which start sends
  // to proxy_stdout.log.
  const std::string expected = "-config\r\n" + (folder() / "proxy_config.ini").string() + "\r\n";
  EXPECT_TRUE(eventually([&] { return read_file(folder() / "proxy_stdout.log") == expected; }))
      << read_file(folder() / "proxy_stdout.log");
  EXPECT_EQ(status().dump(),
            json({{"exit_code", nullptr}, {"pid", pid}, {"running", true}}).dump());
  EXPECT_EQ(vpn.current_server(), "203.0.113.5");
  // Exactly one analytics call naming the server, the mode and the stderr log path.
  EXPECT_EQ(analytics.calls(), std::vector<std::string>{"start_session 203.0.113.5 vpn app " +
                                                        (folder() / "proxy_stderr.log").string()});
  const auto lines = log_lines(logs);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "tenvar_win::commands info proxy-client.exe (PID " + std::to_string(pid) +
                          ") привязан к Job Object"),
            lines.end());

  // A second start while one runs is refused and leaves the log and analytics untouched.
  auto second = start("other");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Proxy client уже запущен");
  EXPECT_EQ(read_file(folder() / "proxy_stdout.log"), expected);
  EXPECT_EQ(analytics.calls().size(), 1u);
}

TEST_F(Win32ProcessControl, OwnExitIsReportedOnceByItsCode) {
  expect_own_exits_reported(testing::k_own_exits);
}

TEST_F(Win32ProcessControl, AFailedExitCarriesTheLastLineOfStandardError) {
  expect_own_exits_reported(testing::k_failed_exit_details);
}

TEST_F(Win32ProcessControl, StopKillsTheChildAndClearsTheRecord) {
  configure();
  // Stop with nothing running still succeeds, with its own message.
  EXPECT_EQ(stop().dump(), R"({"message":"proxy-client.exe не был запущен","success":true})");
  auto started = start();
  ASSERT_TRUE(started);
  const auto pid = (*started)["pid"].get<std::uint32_t>();
  // Opened before stop so the id stays reserved and its end can be waited on.
  win32_testing::ProcessHandle client(pid, SYNCHRONIZE);
  ASSERT_NE(client.handle, nullptr);
  EXPECT_EQ(disconnect_vpn(manager, vpn, analytics).dump(),
            R"({"message":"proxy-client.exe успешно остановлен","success":true})");
  EXPECT_TRUE(client.ended_within(30000));
  EXPECT_FALSE(vpn.is_connected());
  EXPECT_EQ(vpn.log_lines().back(), "VPN отключён");
  EXPECT_EQ(analytics.calls().back(), "end_session user -");
  EXPECT_EQ(status().dump(), R"({"pid":null,"running":false})");
}

// A client left by an earlier run, whose parent is gone, is swept before a
// start; one this process started itself is not an orphan.
TEST_F(Win32ProcessControl, AnOrphanedClientIsKilledBeforeAStart) {
  configure();
  // The system's command interpreter starts it and ends at once.
  platform::SpawnOptions options;
  // The interpreter's path comes from SystemRoot.
  options.program = fs::path(environment("SystemRoot")) / "system32" / "cmd.exe";
  // "start /b" launches the fake client without waiting, and cmd exits, leaving the client with a
  // parent that is gone.
  options.args = {"/c", "start", "/b", win32_testing::beside_test(L"proxy-client.exe").string()};
  options.in = platform::Input::empty;
  auto launcher = platform::spawn(std::move(options));
  ASSERT_TRUE(launcher) << launcher.error();
  EXPECT_EQ(launcher->wait().value(), 0);
  std::vector<platform::ProcessEntry> found;
  // Waits for exactly one client of that name, so the sweep below has one known target.
  ASSERT_TRUE(eventually([&] {
    found = processes_named("proxy-client.exe");
    return found.size() == 1;
  }));
  // Opened before start so the id cannot pass to another process and the sweep's kill can be
  // waited on.
  win32_testing::ProcessHandle orphan(found[0].pid, SYNCHRONIZE | PROCESS_TERMINATE);
  ASSERT_NE(orphan.handle, nullptr);
  ASSERT_FALSE(orphan.ended_within(0));

  testing::LogCapture logs;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  const bool swept = orphan.ended_within(30000);
  // When the sweep missed it, the test ends it itself so no client is left behind.
  if (!swept) ::TerminateProcess(orphan.handle, 1);
  EXPECT_TRUE(swept);
  const auto lines = log_lines(logs);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "tenvar_win::commands warning Убит осиротевший proxy-client.exe (PID " +
                          std::to_string(found[0].pid) + ")"),
            lines.end());
  // The sweep spared the client this start launched.
  EXPECT_TRUE(alive((*started)["pid"].get<std::uint32_t>()));
}

}  // namespace
}  // namespace tenvar::commands
