#pragma once

// The tunnel client's commands over one slot, with the fake client beside the
// test, in the cases every system must pass alike. Each system's fixture
// derives from ProcessControlCases and says where the working folder is and
// how the fake's settings (its environment) reach it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/proxy_config.hpp"
#include "commands/proxy_process.hpp"
#include "recording_analytics.hpp"

namespace tenvar::testing {

// A client that ends by itself with `code`, having written `stderr_text`.
struct OwnExit {
  const char* code;
  std::string stderr_text;
  std::optional<std::string> detail;  // reported with the exit
  const char* analytics_call;
};

class ProcessControlCases : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  // The application's working folder, where the INI and the logs go.
  [[nodiscard]] virtual std::filesystem::path folder() const = 0;
  // Sets the fake client's variable `name` for the children started next.
  virtual void set_fake(const char* name, const std::string& value) = 0;

  // Proxy mode: a config the tunnel client serves on every system without
  // privileges or a TUN driver (the fake refuses what the real client refuses).
  void configure() {
    ASSERT_TRUE(
        commands::write_proxy_config(commands::ProxyConfig{{{"vpn_mode", "proxy"}}}, manager));
  }
  Result<json> start(std::string host = "198.51.100.1", std::string mode = "vpn") {
    commands::VpnSettings settings;
    settings.host = std::move(host);
    settings.mode = std::move(mode);
    return commands::start_proxy_client(settings, manager, vpn, analytics);
  }
  json stop() { return commands::stop_proxy_client(manager, vpn, analytics); }
  json status() { return commands::get_proxy_status(manager, analytics); }

  // Polls the status until the child is reported ended, within a bound only
  // a fault reaches; that answer.
  json wait_for_end() {
    json last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      last = status();
      if (last.contains("exit_code") && !last["exit_code"].is_null()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return last;
  }

  void expect_a_start_before_any_config_to_touch_nothing() {
    auto result = start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Конфиг не сгенерирован. Вызовите generate_proxy_config сначала.");
    EXPECT_FALSE(std::filesystem::exists(folder()));
    EXPECT_FALSE(vpn.is_connected());
    EXPECT_TRUE(analytics.calls().empty());
    EXPECT_EQ(status().dump(), R"({"pid":null,"running":false})");
  }

  // Each exit is reported once by its code, with the last line of standard
  // error where the client failed; the record follows the commands: still
  // connected, and a stop finds nothing.
  void expect_own_exits_reported(std::span<const OwnExit> cases) {
    configure();
    for (const OwnExit& c : cases) {
      SCOPED_TRACE(c.code + (" " + c.stderr_text));
      set_fake("TENVAR_FAKE_EXIT", c.code);
      set_fake("TENVAR_FAKE_STDERR", c.stderr_text);
      auto started = start();
      ASSERT_TRUE(started) << started.error();
      json ended = wait_for_end();
      json expected = {
          {"exit_code", std::atoi(c.code)}, {"pid", (*started)["pid"]}, {"running", false}};
      if (c.detail) expected["detail"] = *c.detail;
      EXPECT_EQ(ended.dump(), expected.dump());
      EXPECT_EQ(status().dump(), R"({"pid":null,"running":false})");
      EXPECT_EQ(analytics.calls().back(), c.analytics_call);
    }
    EXPECT_TRUE(vpn.is_connected());
    EXPECT_EQ(stop().dump(), R"({"message":"proxy-client.exe не был запущен","success":true})");
    EXPECT_TRUE(vpn.is_connected());
    EXPECT_EQ(analytics.calls().size(), 2 * cases.size());
  }

  commands::ProxyManager manager;
  vpn_manager::VpnManager vpn;
  RecordingAnalytics analytics;
};

// Ordinary and crashed ends that say nothing.
inline const OwnExit k_own_exits[] = {
    {"0", "", std::nullopt, "end_session process_exit 0"},
    {"3", "", std::nullopt, "report_crash 3"},
};

// A client that fails says why on standard error; its last line goes with
// the exit, so the page can show it. An ordinary end carries none.
inline const OwnExit k_failed_exit_details[] = {
    {"6",
     "starting\nproxy-client: CAP_NET_ADMIN is required for [vpn] mode = vpn (setcap "
     "cap_net_admin+ep proxy-client.exe)\n\n",
     "proxy-client: CAP_NET_ADMIN is required for [vpn] mode = vpn (setcap cap_net_admin+ep "
     "proxy-client.exe)",
     "report_crash 6"},
    {"6", "starting\nno adapter\n\n", "no adapter", "report_crash 6"},
    {"4", "  invalid INI: line 3  \r\n", "invalid INI: line 3", "report_crash 4"},
    {"4", "  invalid INI: line 3  \n", "invalid INI: line 3", "report_crash 4"},
    {"3", "", std::nullopt, "report_crash 3"},
    {"3", " \n\t\n", std::nullopt, "report_crash 3"},
    // cut inside the last letter
    {"5", std::string(299, 'x') + "ж\n", std::string(299, 'x'), "report_crash 5"},
    {"5", "bad \xff byte", "bad \xEF\xBF\xBD byte", "report_crash 5"},
    {"0", "finished cleanly\n", std::nullopt, "end_session process_exit 0"},
};

}  // namespace tenvar::testing
