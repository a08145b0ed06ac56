// The connect road through the real application: the automation build in a
// private X display, driven through WebKitWebDriver, presses "Подключить" in
// proxy mode. The page gets its key from the mock service (over TLS, reached
// through a loopback CONNECT proxy that stands in for the service's hosts),
// the real native side writes the configuration and starts the real
// proxy-client.exe, which tunnels to Debian's ss-server on 127.0.0.1. A
// request through the SOCKS5 front reaches a local origin, the traffic figures
// move, and "Отключить" ends the client.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion_support.hpp"
#include "desktop_session.hpp"
#include "page_support.hpp"
#include "road_support.hpp"
#include "webdriver_client.hpp"

namespace tenvar::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* k_password = "road-pass-1";

// A real pointer click on the card's primary button once it reads `label`.
std::string press(AppRun& app, const std::string& label) {
  constexpr const char* k_button = "#active-server-container [data-slot=\"primary-btn\"]";
  json shown = app.poll(std::string("var b = document.querySelector('") + k_button +
                            "'); return b ? b.textContent : null;",
                        label, 10s);
  if (shown != label) return "the button reads " + shown.dump();
  // Once it stands still: a click during the screen's slide can miss it.
  return app.click(std::string("return document.querySelector('") + k_button + "');");
}

TEST(ConnectRoad, ProxyModeConnectCarriesTrafficAndDisconnectEndsTheClient) {
  DesktopSession desktop;
  ScopedEnv env;

  // The application and the real tunnel client side by side, as installed.
  const InstalledApp installed(desktop.home());
  const fs::path& client_program = installed.client;

  // The far end: a local origin behind Debian's ss-server.
  const std::string payload(256 * 1024, 'p');
  std::atomic<int> origin_hits{0};
  testing::LocalHttpServer origin;
  origin.routes().Get("/payload", [&](const httplib::Request&, httplib::Response& res) {
    ++origin_hits;
    res.set_content(payload, "application/octet-stream");
  });
  origin.start();
  auto ss_server = testing::start_ss_server(k_password, desktop.home() / "ss-server.log");
  ASSERT_TRUE(ss_server) << "ss-server did not start";
  const std::uint16_t ss_port = ss_server->port;

  // The service, answering a key that names the local ss-server.
  const std::string key_data = std::string(k_password) + "@127.0.0.1:" + std::to_string(ss_port);
  MockService service(desktop.home(), key_data);
  ASSERT_TRUE(service.ready()) << service.failure();
  point_window_at(env, service.proxy_port(), service.cert(), service.hosts());

  const std::uint16_t socks_port = testing::free_port();
  AppRun app(installed.app);
  ASSERT_EQ(app.started(), "");
  // The application has its environment now; the test's own requests must not
  // follow it (curl would let no_proxy send the SOCKS5 fetch around the tunnel).
  env.restore();
  // Signed in, with the SOCKS5 proxy mode turned on at a port of the test's choosing.
  ASSERT_EQ(app.restart_with({{"auth_token", "\"t\""},
                              {"mode_proxy", "true"},
                              {"mode_proxyPort", std::to_string(socks_port)}}),
            "");
  ASSERT_EQ(app.run("return [VpnModes.proxy, VpnModes.proxyPort];"), json({true, socks_port}));
  ASSERT_EQ(app.poll(k_card, json{{"status", "○ Отключено"}, {"meta", ""}}, 10s),
            json({{"status", "○ Отключено"}, {"meta", ""}}));

  ASSERT_EQ(press(app, "Подключить"), "");
  const json connected{{"status", "● Подключено"}, {"meta", "127.0.0.1"}};
  ASSERT_EQ(app.poll(k_card, connected, 30s), connected)
      << "key requests: " << service.ask("calls POST /api/client/key")
      << "\nfailure reports: " << service.ask("calls POST /api/client/connection-failure")
      << "\ntunnels: " << service.ask("tunnels");

  // The key came from the service for the signed-in user, and no host failed on the way.
  json key_calls = service.ask("calls POST /api/client/key");
  ASSERT_TRUE(key_calls.is_array() && !key_calls.empty()) << key_calls;
  EXPECT_EQ(key_calls.back()["token"], "t");
  EXPECT_EQ(service.ask("calls POST /api/client/connection-failure"), json::array());

  // The real client runs from beside the application, with its SOCKS5 front up.
  std::vector<pid_t> clients = live_processes_of(client_program);
  ASSERT_EQ(clients.size(), 1u);
  const pid_t client = clients.front();
  ASSERT_TRUE(testing::wait_for_listening_port(client, socks_port))
      << "the front is not the client's";

  const json before = app.run(k_traffic);
  auto fetched = testing::fetch_via_socks(
      "http://127.0.0.1:" + std::to_string(origin.port()) + "/payload", socks_port, 20'000);
  ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, payload);
  EXPECT_EQ(origin_hits.load(), 1);
  // It went through the tunnel, not around it.
  EXPECT_NE(testing::read_file(desktop.home() / "ss-server.log")
                .find("connect to 127.0.0.1:" + std::to_string(origin.port())),
            std::string::npos);

  // The figures follow the client's totals: polled every two seconds.
  json after = traffic_once_carried(app, static_cast<double>(payload.size()));
  ASSERT_TRUE(after["down"].is_number() && after["up"].is_number()) << after;
  EXPECT_GE(after["down"].get<double>(), static_cast<double>(payload.size())) << after;
  EXPECT_GT(after["up"].get<double>(), 0) << after;
  EXPECT_NE(after["downText"], before["downText"]) << after;
  EXPECT_NE(after["upText"], before["upText"]) << after;
  EXPECT_EQ(app.run(k_card), connected);

  ASSERT_EQ(press(app, "Отключить"), "");
  const json disconnected{{"status", "○ Отключено"}, {"meta", ""}};
  EXPECT_EQ(app.poll(k_card, disconnected, 15s), disconnected);
  // The card turns only once the stop has ended and reaped the client: nothing
  // runs, nothing is left to reap.
  EXPECT_EQ(::kill(client, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(live_processes_of(client_program), std::vector<pid_t>{});
  EXPECT_FALSE(testing::port_open(socks_port));
  EXPECT_EQ(app.run("return Store.get('vpn_session');"), nullptr);
}

// The application dies without a word (SIGKILL, as a crash or the task
// manager ends it) while its tunnel client runs: the client goes with it at
// once, and the session it leaves on disk is taken up by the next start.
TEST(ConnectRoad, AKilledApplicationTakesItsClientAlongAndTheNextStartRecoversTheSession) {
  DesktopSession desktop;
  ScopedEnv env;
  const InstalledApp installed(desktop.home());
  const fs::path& app_program = installed.app;
  const fs::path& client_program = installed.client;

  auto ss_server = testing::start_ss_server(k_password, desktop.home() / "ss-server.log");
  ASSERT_TRUE(ss_server) << "ss-server did not start";
  const std::uint16_t ss_port = ss_server->port;
  MockService service(desktop.home(),
                      std::string(k_password) + "@127.0.0.1:" + std::to_string(ss_port));
  ASSERT_TRUE(service.ready()) << service.failure();
  point_window_at(env, service.proxy_port(), service.cert(), service.hosts());
  const fs::path session_file =
      desktop.home() / "data" / "com.tenvar.vpn.windows" / "tv_analytics_session.json";

  {
    AppRun app(app_program);
    ASSERT_EQ(app.started(), "");
    const std::uint16_t socks_port = testing::free_port();
    ASSERT_EQ(app.restart_with({{"auth_token", "\"t\""},
                                {"mode_proxy", "true"},
                                {"mode_proxyPort", std::to_string(socks_port)}}),
              "");
    ASSERT_EQ(press(app, "Подключить"), "");
    const json connected{{"status", "● Подключено"}, {"meta", "127.0.0.1"}};
    ASSERT_EQ(app.poll(k_card, connected, 30s), connected);
    std::vector<pid_t> clients = live_processes_of(client_program);
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_TRUE(testing::wait_for_listening_port(clients.front(), socks_port))
        << "the front is not the client's";
    ASSERT_TRUE(fs::exists(session_file)) << "the running session is on disk";
    EXPECT_NE(testing::read_file(session_file).find("\"server\":\"127.0.0.1\""), std::string::npos);

    std::vector<pid_t> apps = live_processes_of(app_program);
    ASSERT_EQ(apps.size(), 1u);
    ASSERT_EQ(::kill(apps.front(), SIGKILL), 0);
    // Gone within a second of its parent, with its front closed.
    const auto until = Clock::now() + 1s;
    // (A dying process loses its program link before its sockets close.)
    while ((!live_processes_of(client_program).empty() || testing::port_open(socks_port)) &&
           Clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_processes_of(client_program), std::vector<pid_t>{})
        << "the tunnel client outlived the killed application by a second";
    EXPECT_FALSE(testing::port_open(socks_port));
    EXPECT_TRUE(fs::exists(session_file)) << "a killed run leaves its session behind";
  }

  // The next start finds the session before the page can call anything, and
  // reports it as killed: the record is taken up and gone, and its end event
  // reaches the service.
  AppRun again(app_program);
  ASSERT_EQ(again.started(), "");
  EXPECT_FALSE(fs::exists(session_file)) << "the next start did not take up the killed session";
  EXPECT_EQ(live_processes_of(client_program), std::vector<pid_t>{});
  auto events_named = [&](const std::string& name) {
    std::vector<json> found;
    json calls = service.ask("calls POST /Analitica/api/analytics.php");
    if (!calls.is_array()) return found;
    for (const json& call : calls) {
      const json& body = call["body"];
      if (!body.is_object() || !body["events"].is_array()) continue;
      for (const json& event : body["events"])
        if (event.value("event", "") == name)
          found.push_back({{"session_id", body["session_id"]}, {"data", event["data"]}});
    }
    return found;
  };
  std::vector<json> ends = events_named("vpn_session_end");
  for (auto until = Clock::now() + 15s; ends.empty() && Clock::now() < until;
       ends = events_named("vpn_session_end"))
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ends.size(), 1u) << service.ask("calls POST /Analitica/api/analytics.php");
  EXPECT_EQ(ends[0]["data"]["end_reason"], "killed_recovered") << ends[0];
  EXPECT_EQ(ends[0]["data"]["server"], "127.0.0.1") << ends[0];
  // The end closes the session the killed run opened.
  std::vector<json> starts = events_named("vpn_session_start");
  ASSERT_EQ(starts.size(), 1u) << "the killed run's start went out too";
  EXPECT_EQ(ends[0]["session_id"], starts[0]["session_id"]);
  EXPECT_EQ(ends[0]["data"]["proto"], starts[0]["data"]["proto"]);
}

}  // namespace
}  // namespace tenvar::e2e
