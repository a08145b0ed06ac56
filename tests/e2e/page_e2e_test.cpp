// The page in the real window of the automation build, driven through
// WebKitWebDriver: what only the real WebKitGTK view and the real native side
// can show about the start, the outside links and the theme.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_session.hpp"
#include "page_support.hpp"
#include "webdriver_client.hpp"

namespace tenvar::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

class PageE2E : public ::testing::Test {
 protected:
  DesktopSession desktop;
  ScopedEnv env;

  void SetUp() override {
    // The page's own requests (service, analytics) meet a dead proxy on the
    // loopback: nothing leaves the host and failures come at once.
    std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
    env.set("http_proxy", dead);
    env.set("https_proxy", dead);
    env.set("no_proxy", "127.0.0.1,localhost");
    env.set("GTK_THEME", std::nullopt);
  }
};

TEST_F(PageE2E, SignedInStartShowsTheMainScreenAlone) {
  AppRun app(TENVAR_AUTOMATION_APP_PATH);
  ASSERT_EQ(app.started(), "");
  // A guest start belongs on the sign-in screen; with a stored session the
  // start-up shows the main screen.
  ASSERT_EQ(app.restart_with("auth_token", "\"t\""), "");

  constexpr const char* state =
      "return {loading: document.documentElement.classList.contains('tv-loading'),"
      " active: Array.prototype.map.call(document.querySelectorAll('.screen.active'),"
      "   function (s) { return s.id; }),"
      " title: document.title};";
  json expected{{"loading", false}, {"active", {"screen-servers"}}, {"title", "Tenvar"}};
  EXPECT_EQ(app.poll(state, expected, 5s), expected);
  // The start-up runs on after the load; nothing later moves the page elsewhere.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app.run(state), expected);
}

// The link handler as the user meets it: a real click on each outside link of
// the about screen reaches the native opener, the desktop's xdg-open, which
// the application looks up beside its own executable first.
TEST_F(PageE2E, AboutLinksOpenThroughTheDesktopOpener) {
  fs::path folder = desktop.home() / "app";
  fs::create_directories(folder);
  fs::path app_binary = folder / "tenvar-vpn-automation";
  std::error_code linked;
  fs::create_hard_link(TENVAR_AUTOMATION_APP_PATH, app_binary, linked);
  if (linked) fs::copy_file(TENVAR_AUTOMATION_APP_PATH, app_binary);
  fs::copy_file(FAKE_DESKTOP_TOOLS_PATH, folder / "xdg-open");
  fs::path record = desktop.home() / "opener-record.txt";
  env.set("TENVAR_FAKE_OPENER_RECORD", record.string());
  // Should the lookup ever pass the fake by, the desktop's own xdg-open must
  // start no browser: every web and mail link goes to a handler that fails.
  std::ofstream(desktop.home() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=no-browser.desktop\n"
         "x-scheme-handler/https=no-browser.desktop\nx-scheme-handler/mailto=no-browser.desktop\n";
  fs::create_directories(desktop.home() / "data" / "applications");
  std::ofstream(desktop.home() / "data" / "applications" / "no-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=none\nExec=false %u\n";
  env.set("BROWSER", "false");

  AppRun app(app_binary.string());
  ASSERT_EQ(app.started(), "");
  app.run("navigateTo('screen-about');");
  ASSERT_TRUE(app.eventually(
      "return document.getElementById('screen-about').classList.contains('active');", 5s));
  json hrefs = app.run(
      "return Array.prototype.map.call(document.querySelectorAll('#screen-about a.external-link'),"
      " function (a) { return a.getAttribute('href'); });");
  ASSERT_TRUE(hrefs.is_array() && hrefs.size() == 4) << hrefs;
  std::vector<std::string> links =
      app.driver().find_elements(app.id(), "#screen-about a.external-link");
  ASSERT_EQ(links.size(), 4u);
  json page = app.run("window.__samePage = true; return location.href;");

  // The opener appends "argc=N" and then its N arguments, one a line.
  auto openings = [&record] {
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("argc=", 0) == 0) {
        runs.emplace_back();
        continue;
      }
      if (!runs.empty()) runs.back().push_back(line);
    }
    return runs;
  };
  for (std::size_t i = 0; i < links.size(); ++i) {
    std::string href = hrefs[i].get<std::string>();
    SCOPED_TRACE(href);
    WebDriverReply click = app.driver().click(app.id(), links[i]);
    ASSERT_EQ(click.status, 200) << click.value;
    for (int wait = 0; wait < 100 && openings().size() <= i; ++wait)
      std::this_thread::sleep_for(100ms);
    auto runs = openings();
    ASSERT_EQ(runs.size(), i + 1) << "the opener did not run once for this click";
    EXPECT_EQ(runs[i], std::vector<std::string>{href});
  }
  // A navigation the click let through would have replaced the document by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.run("return window.__samePage === true ? location.href : 'a new document';"), page);
  EXPECT_EQ(app.run("return document.querySelector('.screen.active').id;"), "screen-about");
  EXPECT_EQ(openings().size(), links.size());
}

// WebKitGTK answers prefers-color-scheme from GTK's settings: the
// application's prefer-dark-theme, else a GTK theme named "…-dark". The
// window is configured dark, which sets the first, so "auto" is dark on a
// light desktop too; a stored "light" still wins.
TEST_F(PageE2E, AutoThemeIsTheWindowsDarkOnAnyDesktop) {
  struct Desktop {
    const char* name;
    const char* settings;
  };
  fs::path settings = desktop.home() / "config" / "gtk-3.0" / "settings.ini";
  fs::create_directories(settings.parent_path());
  for (const Desktop& d :
       {Desktop{"light desktop", "gtk-application-prefer-dark-theme=0\ngtk-theme-name=Adwaita\n"},
        Desktop{"dark desktop", "gtk-theme-name=Adwaita-dark\n"}}) {
    SCOPED_TRACE(d.name);
    std::ofstream(settings) << "[Settings]\n" << d.settings;
    AppRun app(TENVAR_AUTOMATION_APP_PATH);
    ASSERT_EQ(app.started(), "");
    EXPECT_EQ(app.run("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
    ASSERT_EQ(app.run("return typeof App._aplayTheme;"), "function")
        << "the page has no theme switch";
    struct Stored {
      const char* theme;
      json attribute;
      const char* background;  // of the body, from the theme's --bg
    };
    for (const Stored& s : {Stored{"\"auto\"", "dark", "rgb(32, 38, 41)"},
                            Stored{"\"light\"", nullptr, "rgb(254, 254, 254)"}}) {
      SCOPED_TRACE(s.theme);
      ASSERT_EQ(app.restart_with("theme", s.theme), "");
      EXPECT_EQ(app.run("return document.documentElement.getAttribute('data-theme');"),
                s.attribute);
      EXPECT_EQ(app.run("return getComputedStyle(document.body).backgroundColor;"), s.background);
    }
  }
}

}  // namespace
}  // namespace tenvar::e2e
