// Runs from a folder of its own with neither companion beside it, so the
// current folder decides what is found.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "commands/proxy_process.hpp"
#include "commands/zrk_api_request.hpp"
#include "commands/zrk_engine.hpp"
#include "platform/os_error.hpp"
#include "support/recording_analytics.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::commands {
namespace {

namespace fs = std::filesystem;

// Runs the job on the calling thread, so zrk_api_request's blocking work finishes before it
// returns.
void run_inline(std::function<void()> job) { job(); }

class LocateKx : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TENVAR_FAKE_KX_EXIT");
    // The current folder belongs to the whole process, so it is restored in TearDown for later
    // tests.
    previous_ = fs::current_path();
    // Deep enough for the candidates that climb four folders.
    fs::create_directories(cwd());
    // Relative candidates now resolve under tmp/a/b/c/d.
    fs::current_path(cwd());
  }
  void TearDown() override {
    (void)stop_proxy_client(manager, vpn, analytics);
    fs::current_path(previous_);
  }
  fs::path cwd() const { return tmp.path() / "a" / "b" / "c" / "d"; }
  Result<nlohmann::json> start() {
    return start_zrk_engine(KxArgs{"", "", "", "", 1, "", 0}, manager, vpn, analytics);
  }
  // With executable false, the file exists under the right name but holds text that cannot run.
  static void place(const fs::path& at, bool executable) {
    if (at.has_parent_path()) fs::create_directories(at.parent_path());
    if (executable)
      fs::copy_file(FAKE_KX_PATH, at);
    else
      std::ofstream(at) << "not a program";
  }

  testing::ScopedTmpdir tmp;
  ProxyManager manager;
  vpn_manager::VpnManager vpn;
  testing::RecordingAnalytics analytics;

 private:
  fs::path previous_;
};

// With no candidate present, the start is refused before the log folder is created, and
// zrk_api_request likewise reports its own program as missing.
TEST_F(LocateKx, NothingFoundIsRefusedBeforeAnyFile) {
  auto result = start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Kx.exe не найден. Соберите движок ZRK и положите Kx.exe рядом с приложением");
  EXPECT_FALSE(fs::exists(tmp.work()));

  auto request = zrk_api_request(ZrkApiRequest{"c", "GET", "u", {}, ""}, run_inline);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), "proxy-client.exe не найден. Запустите copy-proxy.bat");
}

TEST_F(LocateKx, CandidatesAreTriedInOrderAndReturnedAsWritten) {
  // The cwd is tmp/a/b/c/d, so the second candidate lands in tmp/a/protocol/..., the third in
  // tmp/protocol/..., and the last under the cwd; all four are distinct files.
  const fs::path candidates[] = {"Kx.exe", "../../../protocol/ZRK/Kx/Kx.exe",
                                 "../../../../protocol/ZRK/Kx/Kx.exe", "protocol/ZRK/Kx/Kx.exe"};
  for (const auto& candidate : candidates) place(candidate, true);
  // With all present the first wins; remove it and the next one does.
  for (const auto& candidate : candidates) {
    // The path comes back relative, exactly as the candidate is written.
    EXPECT_EQ(locate_kx_exe().value(), candidate);
    fs::remove(candidate);
  }
  EXPECT_FALSE(locate_kx_exe());
}

TEST_F(LocateKx, ARelativeCandidateStarts) {
  place("protocol/ZRK/Kx/Kx.exe", true);
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  auto log = tmp.work() / "kx_stdout.log";
  std::string printed;
  // Polls up to 500 times at 10 ms intervals, since the fake writes only after it is spawned.
  for (int i = 0; i < 500 && printed.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(log);
    printed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // With empty texts and port 0, only the always-present limit is printed.
  EXPECT_EQ(printed, "-limit\n1\n");
}

TEST_F(LocateKx, AProgramThatCannotRunIsAStartFailure) {
  // A text file named Kx.exe is found but fails to run with EACCES.
  place("Kx.exe", false);
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Не удалось запустить Kx.exe: " + platform::os_error_text(EACCES));
  EXPECT_EQ(get_proxy_status(manager, analytics).dump(), R"({"pid":null,"running":false})");
  // The log files are created before the launch, so kx_stderr.log exists even though the spawn
  // failed.
  EXPECT_TRUE(fs::exists(tmp.work() / "kx_stderr.log"));
  EXPECT_FALSE(vpn.is_connected());
  EXPECT_TRUE(vpn.log_lines().empty());
  EXPECT_TRUE(analytics.calls().empty());

  // The same failure for proxy-client.exe in the cwd is reported with its own prefix.
  std::ofstream("proxy-client.exe") << "not a program";
  auto request = zrk_api_request(ZrkApiRequest{"c", "GET", "u", {}, ""}, run_inline);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), "запуск proxy-client: " + platform::os_error_text(EACCES));
}

}  // namespace
}  // namespace tenvar::commands
