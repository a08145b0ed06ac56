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

#include "desktop_portal.hpp"
#include "desktop_session.hpp"
#include "page_support.hpp"
#include "status_watcher.hpp"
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
// A copy of the automation build with the fake desktop opener beside it,
// which the application finds first; the opener appends "argc=N" and then its
// N arguments, one a line, to `record`.
struct OpenerRig {
  fs::path app_binary;
  fs::path record;

  OpenerRig(const fs::path& home, ScopedEnv& env) {
    fs::path folder = home / "app";
    fs::create_directories(folder);
    app_binary = folder / "tenvar-vpn-automation";
    std::error_code linked;
    fs::create_hard_link(TENVAR_AUTOMATION_APP_PATH, app_binary, linked);
    if (linked) fs::copy_file(TENVAR_AUTOMATION_APP_PATH, app_binary);
    fs::copy_file(FAKE_DESKTOP_TOOLS_PATH, folder / "xdg-open");
    record = home / "opener-record.txt";
    env.set("TENVAR_FAKE_OPENER_RECORD", record.string());
    // Should the lookup ever pass the fake by, the desktop's own xdg-open must
    // start no browser: every web and mail link goes to a handler that fails.
    std::ofstream(home / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=no-browser.desktop\n"
           "x-scheme-handler/https=no-browser.desktop\nx-scheme-handler/"
           "mailto=no-browser.desktop\n";
    fs::create_directories(home / "data" / "applications");
    std::ofstream(home / "data" / "applications" / "no-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=none\nExec=false %u\n";
    env.set("BROWSER", "false");
  }

  [[nodiscard]] std::vector<std::vector<std::string>> openings() const {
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
  }
  // The openings once there are `count` of them, or what there is after `limit`.
  [[nodiscard]] std::vector<std::vector<std::string>> wait_openings(
      std::size_t count, std::chrono::milliseconds limit) const {
    auto runs = openings();
    for (auto until = std::chrono::steady_clock::now() + limit;
         runs.size() < count && std::chrono::steady_clock::now() < until; runs = openings())
      std::this_thread::sleep_for(100ms);
    return runs;
  }
};

TEST_F(PageE2E, AboutLinksOpenThroughTheDesktopOpener) {
  OpenerRig rig(desktop.home(), env);
  AppRun app(rig.app_binary.string());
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

  auto openings = [&rig] { return rig.openings(); };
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

// window.open (the page's fallback for links, the update download, the
// payout rules) reaches the shell as a new-window request: web and mail links
// go to the desktop opener as open_external sends them, anything else nowhere,
// and never into a window of the application.
TEST_F(PageE2E, NewWindowRequestsGoToTheDesktopOpenerForWebAndMailLinksOnly) {
  OpenerRig rig(desktop.home(), env);
  AppRun app(rig.app_binary.string());
  ASSERT_EQ(app.started(), "");
  json page = app.run("window.__samePage = true; return location.href;");
  auto open = [&app](const std::string& url) {
    app.run("window.open(" + json(url).dump() + ", '_blank', 'noopener,noreferrer');");
  };

  std::vector<std::vector<std::string>> expected;
  for (const char* url :
       {"https://example.com/rules?a=1&b=2", "http://example.com/", "mailto:help@example.com"}) {
    SCOPED_TRACE(url);
    open(url);
    expected.push_back({url});
    EXPECT_EQ(rig.wait_openings(expected.size(), 10s), expected);
  }
  // Refused as open_external refuses them; the allowed link after them shows
  // that none of them was opened before it.
  for (const char* url : {"ftp://example.com/f", "file:///etc/passwd",
                          "tenvar://localhost/index.html", "javascript:void(0)"})
    open(url);
  open("https://example.com/after");
  expected.push_back({"https://example.com/after"});
  EXPECT_EQ(rig.wait_openings(expected.size(), 10s), expected);

  // The update download with no link opener in the page falls back to window.open.
  json download = app.run(
      "window.openExternal = undefined; UpdateChecker.download(); return UPDATE_DOWNLOAD_URL;");
  ASSERT_TRUE(download.is_string()) << download;
  expected.push_back({download.get<std::string>()});
  EXPECT_EQ(rig.wait_openings(expected.size(), 10s), expected);

  std::this_thread::sleep_for(500ms);  // a window or navigation let through would show by now
  EXPECT_EQ(app.run("return window.__samePage === true ? location.href : 'a new document';"), page);
  WebDriverReply handles = app.session_request("GET", "/window/handles", nullptr);
  EXPECT_EQ(handles.value.size(), 1u) << handles.value;
  EXPECT_EQ(rig.openings(), expected);
}

// WebKitGTK reports prefers-color-scheme from GTK's dark preference (or a GTK
// theme named "...-dark"). The window's dark frame does not set it, so "auto"
// follows the desktop's GTK setting; a stored choice still wins.
TEST_F(PageE2E, AutoThemeFollowsTheDesktopsGtkSettingNotTheWindowsFrame) {
  struct Desktop {
    const char* name;
    const char* settings;
    bool dark;
  };
  fs::path settings = desktop.home() / "config" / "gtk-3.0" / "settings.ini";
  fs::create_directories(settings.parent_path());
  for (const Desktop& d :
       {Desktop{"light desktop", "gtk-application-prefer-dark-theme=0\ngtk-theme-name=Adwaita\n",
                false},
        Desktop{"dark preference", "gtk-application-prefer-dark-theme=1\n", true},
        Desktop{"dark theme", "gtk-theme-name=Adwaita-dark\n", true}}) {
    SCOPED_TRACE(d.name);
    std::ofstream(settings) << "[Settings]\n" << d.settings;
    AppRun app(TENVAR_AUTOMATION_APP_PATH);
    ASSERT_EQ(app.started(), "");
    EXPECT_EQ(app.run("return matchMedia('(prefers-color-scheme: dark)').matches;"), d.dark);
    struct Stored {
      const char* theme;
      json attribute;
      const char* background;  // of the body, from the theme's --bg
    };
    const Stored automatic = d.dark ? Stored{"\"auto\"", "dark", "rgb(32, 38, 41)"}
                                    : Stored{"\"auto\"", nullptr, "rgb(254, 254, 254)"};
    for (const Stored& s : {automatic, Stored{"\"light\"", nullptr, "rgb(254, 254, 254)"},
                            Stored{"\"dark\"", "dark", "rgb(32, 38, 41)"}}) {
      SCOPED_TRACE(s.theme);
      ASSERT_EQ(app.restart_with("theme", s.theme), "");
      EXPECT_EQ(app.run("return document.documentElement.getAttribute('data-theme');"),
                s.attribute);
      EXPECT_EQ(app.run("return getComputedStyle(document.body).backgroundColor;"), s.background);
    }
  }
}

// Where the desktop portal runs, its colour scheme is the desktop's, over the
// user's GTK file, and the page follows each change live.
TEST_F(PageE2E, AutoThemeFollowsThePortalsColourSchemeLive) {
  fs::path settings = desktop.home() / "config" / "gtk-3.0" / "settings.ini";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
  PrivateBus bus(desktop.home() / "bus");
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  AppearancePortal portal(bus.address(), 2);
  ASSERT_TRUE(portal.ready());

  AppRun app(TENVAR_AUTOMATION_APP_PATH);
  ASSERT_EQ(app.started(), "");
  ASSERT_EQ(app.restart_with("theme", "\"auto\""), "");
  constexpr const char* theme =
      "return {dark: matchMedia('(prefers-color-scheme: dark)').matches,"
      " attribute: document.documentElement.getAttribute('data-theme'),"
      " background: getComputedStyle(document.body).backgroundColor};";
  const json light{{"dark", false}, {"attribute", nullptr}, {"background", "rgb(254, 254, 254)"}};
  const json dark{{"dark", true}, {"attribute", "dark"}, {"background", "rgb(32, 38, 41)"}};
  EXPECT_EQ(app.poll(theme, light, 10s), light) << "the portal's light over the GTK file's dark";
  struct Step {
    std::uint32_t scheme;
    const char* name;
    const json& shown;
  };
  for (const Step& step : {Step{1, "prefer dark", dark}, Step{2, "prefer light", light},
                           Step{0, "no preference: the GTK file's dark", dark},
                           Step{2, "prefer light again", light}}) {
    SCOPED_TRACE(step.name);
    portal.set(step.scheme);
    EXPECT_EQ(app.poll(theme, step.shown, 10s), step.shown);
  }
  // A fixed choice is left alone by a change of the desktop.
  ASSERT_EQ(app.restart_with("theme", "\"light\""), "");
  portal.set(1);
  const json fixed{{"dark", true}, {"attribute", nullptr}, {"background", "rgb(254, 254, 254)"}};
  EXPECT_EQ(app.poll(theme, fixed, 10s), fixed);
}

}  // namespace
}  // namespace tenvar::e2e
