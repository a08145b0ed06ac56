// Runs from a folder of its own with no tunnel client beside it, so the
// current folder decides what is found.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "commands/proxy_config.hpp"
#include "commands/proxy_process.hpp"
#include "support/recording_analytics.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::commands {
namespace {

namespace fs = std::filesystem;

// Each test runs inside a fresh folder under its temporary root with a default config already
// written. The current folder is process-wide, so TearDown stops any client and restores the
// previous folder for later tests.
class LocateFromCurrentFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::create_directories(cwd());
    fs::current_path(cwd());
    // With the config in place, a failing start can only come from finding or launching the
    // client.
    ASSERT_TRUE(write_proxy_config(ProxyConfig{}, manager));
  }
  void TearDown() override {
    (void)stop_proxy_client(manager, vpn, analytics);
    fs::current_path(previous_);
  }
  fs::path cwd() const { return tmp.path() / "cwd"; }
  Result<nlohmann::json> start() {
    VpnSettings settings;
    settings.host = "h";
    return start_proxy_client(settings, manager, vpn, analytics);
  }

  testing::ScopedTmpdir tmp;
  ProxyManager manager;
  vpn_manager::VpnManager vpn;
  testing::RecordingAnalytics analytics;

 private:
  fs::path previous_;
};

// Without an executable the start is refused before the client's log files are created in the
// working folder.
TEST_F(LocateFromCurrentFolder, NothingFoundIsRefusedBeforeAnyFile) {
  auto result = start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "proxy-client.exe не найден. Запустите copy-proxy.bat");
  EXPECT_FALSE(fs::exists(tmp.work() / "proxy_stdout.log"));
}

TEST_F(LocateFromCurrentFolder, TheRelativeCandidateIsUsedAsIs) {
  // The fake client is copied in, and the found path stays relative, exactly as tried, rather than
  // being made absolute.
  fs::copy_file(FAKE_PROXY_CLIENT_PATH, cwd() / "proxy-client.exe");
  EXPECT_EQ(locate_proxy_client().value(), fs::path("proxy-client.exe"));
  auto result = start();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(vpn.is_connected());
}

TEST_F(LocateFromCurrentFolder, AFailedCreationLeavesTheSlotEmptyAndTheStateUntouched) {
  // A folder of that name counts as found, and cannot be run.
  fs::create_directories(cwd() / "proxy-client.exe");
  // The launch fails with the system error text, yet the log files were already made with stderr
  // empty; no pid is kept, the VPN state stays disconnected and no analytics call is made.
  auto result = start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Не удалось запустить proxy-client.exe: Permission denied (os error 13)");
  EXPECT_EQ(get_proxy_status(manager, analytics).dump(), R"({"pid":null,"running":false})");
  EXPECT_TRUE(fs::exists(tmp.work() / "proxy_stdout.log"));
  EXPECT_EQ(fs::file_size(tmp.work() / "proxy_stderr.log"), 0u);
  EXPECT_FALSE(vpn.is_connected());
  EXPECT_TRUE(vpn.log_lines().empty());
  EXPECT_TRUE(analytics.calls().empty());
}

}  // namespace
}  // namespace tenvar::commands
