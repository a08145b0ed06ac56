// A connect that fails in the real application: the automation build in a
// private X display, driven through WebKitWebDriver, presses "Подключить" in
// proxy mode while the SOCKS5 port is already taken. The real proxy-client.exe
// ends at once with its reason on standard error; the user sees the failure
// toast, and the reason is on the logs screen, reached by clicks as a user
// reaches it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_session.hpp"
#include "page_support.hpp"
#include "road_support.hpp"
#include "webdriver_client.hpp"

namespace tenvar::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A loopback TCP port held open by the test, as another program would hold it.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A script returning the first element under `selector` whose text holds `text`.
std::string with_text(const std::string& selector, const std::string& text) {
  return "return Array.prototype.find.call(document.querySelectorAll('" + selector +
         "'), function (e) { return e.textContent.indexOf('" + text + "') >= 0; }) || null;";
}

// The toasts that show: their text, whether it shows whole inside the window,
// and the controls of the main screen they lie on.
constexpr const char* k_toasts =
    "return Array.prototype.map.call(document.querySelectorAll('.tv-toast.show'), function (t) {"
    "  var box = t.getBoundingClientRect();"
    "  var covered = Array.prototype.filter.call("
    "    document.querySelectorAll('#screen-servers button, #screen-servers label.switch'),"
    "    function (c) { var r = c.getBoundingClientRect(); return r.width > 0 && r.left < "
    "box.right &&"
    "      r.right > box.left && r.top < box.bottom && r.bottom > box.top; })"
    "    .map(function (c) { return c.textContent.trim(); });"
    "  return {text: t.textContent, covered: covered,"
    "    whole: t.scrollWidth <= t.clientWidth && t.scrollHeight <= t.clientHeight &&"
    "      box.left >= 0 && box.right <= innerWidth && box.top >= 0 && box.bottom <= innerHeight};"
    "});";

// The logs screen's entries as rendered: badge and message.
constexpr const char* k_log_entries =
    "return Array.prototype.map.call(document.querySelectorAll('#content-logs .log-entry'),"
    " function (e) { return [e.querySelector('.log-badge').textContent,"
    " e.querySelector('.log-message').textContent]; });";

TEST(ConnectFailure, AClientThatCannotListenShowsTheToastAndItsReasonOnTheLogsScreen) {
  DesktopSession desktop;
  ScopedEnv env;
  const InstalledApp installed(desktop.home());
  const TakenPort taken;
  ASSERT_NE(taken.port(), 0) << "no loopback port to hold";

  // The key names a server the client never gets to: it ends before that.
  MockService service(desktop.home(), "road-pass-1@127.0.0.1:9");
  ASSERT_TRUE(service.ready()) << service.failure();
  point_window_at(env, service.proxy_port(), service.cert(), service.hosts());

  AppRun app(installed.app);
  ASSERT_EQ(app.started(), "");
  env.restore();
  ASSERT_EQ(app.restart_with({{"auth_token", "\"t\""},
                              {"mode_proxy", "true"},
                              {"mode_proxyPort", std::to_string(taken.port())}}),
            "");
  const json idle{{"status", "○ Отключено"}, {"meta", ""}};
  ASSERT_EQ(app.poll(k_card, idle, 10s), idle);
  // Once it stands still: a click during the screen's slide can miss it.
  ASSERT_TRUE(app.eventually(
      "var b = document.querySelector('#active-server-container [data-slot=\"primary-btn\"]');"
      " return !!b && b.textContent === 'Подключить';",
      10s));
  ASSERT_EQ(app.click("return document.querySelector("
                      "'#active-server-container [data-slot=\"primary-btn\"]');"),
            "");

  // The Part's toast, whole, on none of the main screen's controls.
  constexpr const char* k_failed = "Не удалось подключиться ни к одному серверу";
  json toasts =
      app.poll("var t = document.querySelector('.tv-toast.show'); return t ? t.textContent : null;",
               k_failed, 30s);
  ASSERT_EQ(toasts, k_failed) << "failure reports: "
                              << service.ask("calls POST /api/client/connection-failure");
  toasts = app.run(k_toasts);
  ASSERT_EQ(toasts.size(), 1u) << toasts;
  EXPECT_EQ(toasts[0]["whole"], true) << toasts;
  EXPECT_EQ(toasts[0]["covered"], json::array()) << toasts;
  EXPECT_EQ(app.run(k_card), idle);
  EXPECT_EQ(live_processes_of(installed.client), std::vector<pid_t>{})
      << "the failed client is not left behind";

  // What the client said reached the service with the host.
  json reports = service.ask("calls POST /api/client/connection-failure");
  ASSERT_TRUE(reports.is_array() && !reports.empty()) << reports;
  const std::string detail = reports[0]["body"].value("detail", "");
  EXPECT_NE(detail.find("proxy-client exited with code 5"), std::string::npos) << detail;
  EXPECT_NE(detail.find("Address already in use"), std::string::npos) << detail;

  // The way a user goes: the menu, "Настройки", "Логи / Консоль".
  ASSERT_EQ(app.click("return document.querySelector('#screen-servers [aria-label=\"Меню\"]');"),
            "");
  ASSERT_EQ(app.click(with_text("#sidebar .sidebar-item", "Настройки")), "");
  ASSERT_EQ(app.show("screen-settings"), "");
  ASSERT_EQ(app.click(with_text("#screen-settings button.row", "Логи / Консоль")), "");
  ASSERT_EQ(app.show("screen-debug"), "");

  const json host_line{"WARN", "[VPN] host 127.0.0.1:9 failed: " + detail};
  const json last_line{"ERR", "[VPN] no server could be connected; last failure: " + detail};
  auto has = [](const json& entries, const json& line) {
    for (const json& entry : entries)
      if (entry == line) return true;
    return false;
  };
  json entries = app.run(k_log_entries);
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !(has(entries, host_line) && has(entries, last_line)) &&
       std::chrono::steady_clock::now() < until;
       entries = app.run(k_log_entries))
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(has(entries, host_line)) << entries;
  EXPECT_TRUE(has(entries, last_line)) << entries;
}

}  // namespace
}  // namespace tenvar::e2e
