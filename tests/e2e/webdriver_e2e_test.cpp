// The page driven through WebKitWebDriver, as later page tests drive the real
// application: only the automation test build lets a driver in.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_session.hpp"
#include "webdriver_client.hpp"

namespace tenvar::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Settles with {ok: value} or {err: text} so both outcomes can be compared.
std::string invoke_script(const std::string& command) {
  // The async script's last argument is the callback the driver supplies; a rejection that is not
  // a string is turned into text, so the two outcomes compare as ok or err.
  return "const done = arguments[arguments.length - 1];"
         "window.__TENVAR__.core.invoke('" +
         command +
         "', {}).then(v => done({ok: v}), e => done({err: typeof e === 'string' ? e : "
         "'not a string: ' + String(e)}));";
}

// True only when something accepts a TCP connection on the loopback port, which shows whether the
// inspector server was opened.
bool accepts_connections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

class WebDriverE2E : public ::testing::Test {
 protected:
  // Constructed anew for each test and alive for the whole of it.
  DesktopSession desktop;
};

TEST_F(WebDriverE2E, AutomationBuildAnswersInvokeFromADriverSession) {
  WebDriver driver;
  ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not start";
  WebDriverReply session = driver.new_session(TENVAR_AUTOMATION_APP_PATH, {});
  ASSERT_EQ(session.status, 200) << session.value;
  std::string id = session.value.value("sessionId", "");
  ASSERT_FALSE(id.empty()) << session.value;

  bool loaded = false;
  // Waits up to about ten seconds for the page to load and for window.__TENVAR__ to exist before
  // invoking through it.
  for (int i = 0; i < 100 && !loaded; ++i) {
    WebDriverReply r =
        driver.execute(id, "return document.readyState === 'complete' && !!window.__TENVAR__;");
    loaded = r.status == 200 && r.value == true;
    if (!loaded) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(loaded) << "the page did not load";

  WebDriverReply status = driver.execute_async(id, invoke_script("get_vpn_status"));
  ASSERT_EQ(status.status, 200) << status.value;
  ASSERT_TRUE(status.value.contains("ok")) << status.value;
  // The automation build answers get_vpn_status with an object whose connected member is false in
  // this session.
  EXPECT_EQ(status.value["ok"]["connected"], false);

  WebDriverReply unknown = driver.execute_async(id, invoke_script("no_such_command"));
  ASSERT_EQ(unknown.status, 200) << unknown.value;
  // An unknown command must reject with a string, which invoke_script passes on as err.
  EXPECT_EQ(unknown.value, (json{{"err", "command no_such_command not found"}}));

  WebDriverReply deleted = driver.delete_session(id);
  EXPECT_EQ(deleted.status, 200) << deleted.value;
}

// WebDriver reaches a browser through the inspector server that the
// environment asks for: the shipped executable must never open it.
TEST_F(WebDriverE2E, OnlyTheAutomationBuildOpensTheInspectorServer) {
  struct Case {
    const char* binary;
    bool listens;
  };
  for (const Case& c : {Case{TENVAR_AUTOMATION_APP_PATH, true}, Case{TENVAR_APP_PATH, false}}) {
    SCOPED_TRACE(c.binary);
    int port = free_port();
    std::string server = "127.0.0.1:" + std::to_string(port);
    // The child inherits the variable when it starts, and it is removed right after so later
    // processes do not get it.
    setenv("WEBKIT_INSPECTOR_SERVER", server.c_str(), 1);
    Process app({c.binary});
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    // Waiting for the window first gives the application time to open the server before the port
    // is probed.
    ASSERT_TRUE(find_window(app.pid(), "Tenvar VPN", k_window_start)) << app.drain_stderr();
    EXPECT_EQ(accepts_connections(port), c.listens);
  }
}

}  // namespace
}  // namespace tenvar::e2e
