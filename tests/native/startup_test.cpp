/*
 * Tests the window and tray handlers and the application setup against fake shell objects.
 * FakeWindow logs each call by name and, when failing, returns an error from each logged call, so
 * a test can check both the order of calls and that handlers go on past errors. FakeApp hands out
 * that one window under the label "main", records exit codes and the tray it is given, and reports
 * whether a tray is shown. The SetupApp fixture points XDG_DATA_HOME at a scratch folder holding a
 * leftover analytics session file, then checks what setup_app registers, builds and recovers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics.hpp"
#include "commands/proxy_manager.hpp"
#include "main/setup_app.hpp"
#include "main/window_handlers.hpp"
#include "support/scoped_tmpdir.hpp"
#include "vpn_manager/vpn_manager.hpp"

namespace tenvar::app {
namespace {

// A window that records what was asked of it; `failing` makes every
// operation fail, which the handlers must shrug off.
class FakeWindow final : public shell::Window {
 public:
  bool visible = true;
  bool minimized = false;
  // When set, each logged operation returns an error and leaves visible and minimized unchanged.
  bool failing = false;
  std::vector<std::string> calls;

  const std::string& label() const override { return label_; }
  Result<bool> is_visible() override {
    calls.push_back("is_visible");
    if (failing) return fail("gone");
    return visible;
  }
  // Neither logged nor affected by failing, so no expected call list contains it.
  Result<bool> is_minimized() override { return minimized; }
  Result<void> show() override {
    return op("show", [&] { visible = true; });
  }
  Result<void> hide() override {
    return op("hide", [&] { visible = false; });
  }
  Result<void> set_focus() override {
    return op("set_focus", [] {});
  }
  Result<void> unminimize() override {
    return op("unminimize", [&] { minimized = false; });
  }
  // Null unless a test sets owner; hide_on_close reaches the app through it to quit when no tray
  // is shown.
  shell::App* app() override { return owner; }
  shell::App* owner = nullptr;

 private:
  // The name is logged before the failure check, so a failed operation still shows in calls; the
  // effect runs only on success.
  template <class F>
  Result<void> op(const char* name, F effect) {
    calls.push_back(name);
    if (failing) return fail("gone");
    effect();
    return Ok{};
  }
  std::string label_ = "main";
};

class FakeApp final : public shell::App {
 public:
  FakeWindow main_window;
  bool has_window = true;
  std::optional<int> exit_code;
  std::optional<shell::TrayIcon> tray;
  shell::Context ctx;

  shell::Managed& managed() override { return managed_; }
  shell::Runtime& runtime() override { return runtime_; }
  // Any other label, or has_window false, gives null, which the handlers must treat as having no
  // window.
  shell::Window* window(std::string_view label) override {
    return has_window && label == "main" ? &main_window : nullptr;
  }
  void exit(int code) override { exit_code = code; }
  const shell::Context& context() const override { return ctx; }
  Result<void> create_tray(shell::TrayIcon t) override {
    tray = std::move(t);
    return Ok{};
  }
  // Defaults to true, so a close hides the window unless a test turns the tray off.
  bool tray_shown() const override { return shown; }
  bool shown = true;

 private:
  shell::Managed managed_;
  shell::Runtime runtime_;
};

using Calls = std::vector<std::string>;

// Failing cases leave visible unchecked, since their effects never run; the expected calls show
// that an is_visible error counts as hidden and show and set_focus are still tried.
TEST(WindowHandlers, ToggleHidesAVisibleOrMinimisedWindowAndShowsAHiddenOne) {
  struct Case {
    const char* name;
    bool visible, minimized, failing;
    Calls calls;
    bool visible_after;
  };
  for (const Case& c : {
           Case{"visible", true, false, false, {"is_visible", "hide"}, false},
           Case{"minimised counts as visible", true, true, false, {"is_visible", "hide"}, false},
           Case{"hidden", false, false, false, {"is_visible", "show", "set_focus"}, true},
           Case{"errors count as hidden and do not stop the next step",
                true,
                false,
                true,
                {"is_visible", "show", "set_focus"},
                true},
       }) {
    // The default event {} must toggle here, so it has to be the left-button release that
    // OnlyALeftButtonReleaseToggles accepts.
    for (bool from_icon : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (from_icon ? " (icon)" : " (menu)"));
      FakeApp app;
      app.main_window.visible = c.visible;
      app.main_window.minimized = c.minimized;
      app.main_window.failing = c.failing;
      if (from_icon)
        on_tray_icon_event(app, {});
      else
        on_tray_menu_event(app, "show");
      EXPECT_EQ(app.main_window.calls, c.calls);
      if (!c.failing) {
        EXPECT_EQ(app.main_window.visible, c.visible_after);
      }
      // Toggling never touches the minimized flag; only on_second_instance calls unminimize.
      EXPECT_TRUE(app.main_window.minimized == c.minimized) << "only a second launch restores";
    }
  }
}

TEST(WindowHandlers, OnlyALeftButtonReleaseToggles) {
  using Kind = shell::TrayIconEvent::Kind;
  using B = shell::MouseButton;
  using S = shell::ButtonState;
  struct Case {
    shell::TrayIconEvent event;
    bool toggles;
  };
  for (const Case& c : {Case{{Kind::click, B::left, S::released}, true},
                        Case{{Kind::click, B::left, S::pressed}, false},
                        Case{{Kind::click, B::right, S::released}, false},
                        Case{{Kind::click, B::middle, S::released}, false},
                        Case{{Kind::double_click, B::left, S::released}, false},
                        Case{{Kind::enter, B::left, S::released}, false},
                        Case{{Kind::move, B::left, S::released}, false},
                        Case{{Kind::leave, B::left, S::released}, false}}) {
    FakeApp app;
    on_tray_icon_event(app, c.event);
    // Any logged call counts as a toggle; the three enum values are printed as numbers to name a
    // failing case.
    EXPECT_EQ(!app.main_window.calls.empty(), c.toggles)
        << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button) << "/"
        << static_cast<int>(c.event.state);
  }
}

// Only the exact ids "show" and "quit" act; "quit" exits with 0 and leaves the window alone, while
// case or spacing variants, an empty id and "exit" do nothing.
TEST(WindowHandlers, MenuIdsAreMatchedExactly) {
  FakeApp app;
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(app.exit_code, std::optional<int>(0));
  EXPECT_TRUE(app.main_window.calls.empty());

  for (const char* id : {"Show", "show ", "Quit", "", "exit"}) {
    FakeApp other;
    on_tray_menu_event(other, id);
    EXPECT_TRUE(other.main_window.calls.empty()) << id;
    EXPECT_FALSE(other.exit_code) << id;
  }
}

// The three steps come in this order, and each is still tried after the one before has failed.
TEST(WindowHandlers, SecondInstanceShowsFocusesThenRestoresEvenOnErrors) {
  for (bool failing : {false, true}) {
    FakeApp app;
    app.main_window.visible = false;
    app.main_window.minimized = true;
    app.main_window.failing = failing;
    on_second_instance(app, {"tenvar-vpn"}, "/");
    EXPECT_EQ(app.main_window.calls, (Calls{"show", "set_focus", "unminimize"}));
    if (!failing) {
      EXPECT_FALSE(app.main_window.minimized);
    }
  }
}

// Only close_requested is acted on: the close is prevented and the window is hidden; each other
// kind leaves the event and the window untouched.
TEST(WindowHandlers, CloseRequestIsPreventedAndHidesOtherEventsAreIgnored) {
  FakeWindow window;
  shell::WindowEvent close(shell::WindowEventKind::close_requested);
  hide_on_close(window, close);
  EXPECT_TRUE(close.close_prevented());
  EXPECT_EQ(window.calls, Calls{"hide"});

  for (auto kind : {shell::WindowEventKind::resized, shell::WindowEventKind::moved,
                    shell::WindowEventKind::focused, shell::WindowEventKind::destroyed,
                    shell::WindowEventKind::theme_changed}) {
    FakeWindow other;
    shell::WindowEvent event(kind);
    hide_on_close(other, event);
    EXPECT_FALSE(event.close_prevented());
    EXPECT_TRUE(other.calls.empty());
  }
}

// A hidden window with no tray icon to bring it back is out of reach: the
// close then quits, as "quit" does, and a tray that goes away brings a hidden
// window back.
TEST(WindowHandlers, WithoutATrayShownTheCloseQuitsAndALostTrayShowsTheWindow) {
  // With no tray shown, the close is still prevented but nothing is hidden and the app exits with
  // 0; owner must be set for the handler to reach the app.
  for (bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "tray shown" : "no tray host");
    FakeApp app;
    app.shown = shown;
    app.main_window.owner = &app;
    shell::WindowEvent close(shell::WindowEventKind::close_requested);
    hide_on_close(app.main_window, close);
    EXPECT_TRUE(close.close_prevented());
    EXPECT_EQ(app.main_window.calls, shown ? Calls{"hide"} : Calls{});
    EXPECT_EQ(app.exit_code, shown ? std::nullopt : std::optional<int>(0));
  }
  struct Case {
    bool shown, visible;
    Calls calls;
  };
  // A lost tray with a hidden window gets the toggle's show and focus; with a visible one it stops
  // after is_visible; a tray that appears does nothing, and no case exits.
  for (const Case& c : {Case{false, false, {"is_visible", "show", "set_focus"}},
                        Case{false, true, {"is_visible"}}, Case{true, false, {}}}) {
    SCOPED_TRACE(std::string(c.shown ? "shown" : "gone") + (c.visible ? ", visible" : ", hidden"));
    FakeApp app;
    app.main_window.visible = c.visible;
    on_tray_shown_changed(app, c.shown);
    EXPECT_EQ(app.main_window.calls, c.calls);
    EXPECT_FALSE(app.exit_code);
  }
}

// main_window still exists, but window() returns null, so no call may reach it.
TEST(WindowHandlers, WithoutAMainWindowEveryHandlerDoesNothing) {
  FakeApp app;
  app.has_window = false;
  on_tray_menu_event(app, "show");
  on_tray_icon_event(app, {});
  on_second_instance(app, {}, "");
  EXPECT_TRUE(app.main_window.calls.empty());
}

// Each test runs with XDG_DATA_HOME in a scratch folder; TearDown restores or removes the variable
// so later tests see the environment as before.
class SetupApp : public ::testing::Test {
 protected:
  testing::ScopedTmpdir tmp;
  std::optional<std::string> old_data_home;
  std::filesystem::path session_file;

  void SetUp() override {
    if (const char* v = std::getenv("XDG_DATA_HOME")) old_data_home = v;
    ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
    auto folder = tmp.path() / "data" / "com.tenvar.vpn.windows";
    std::filesystem::create_directories(folder);
    session_file = folder / "tv_analytics_session.json";
    // A session record left in the application's data folder, as a run that never ended cleanly
    // would leave it.
    std::ofstream(session_file) << R"({"app_id":"a61c0b4e29d8f375","sid":"s","server":"h",)"
                                   R"("proto":"p","source":"app","start_unix":1,"last_alive":2})";
  }
  void TearDown() override {
    if (old_data_home)
      ::setenv("XDG_DATA_HOME", old_data_home->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
  // All three managers must be registered whether or not setup_app succeeds.
  static void expect_states(FakeApp& app) {
    EXPECT_TRUE(app.managed().get<vpn_manager::VpnManager>());
    EXPECT_TRUE(app.managed().get<commands::ProxyManager>());
    EXPECT_TRUE(app.managed().get<analytics::Analytics>());
  }
};

TEST_F(SetupApp, BuildsTheTrayFromTheWindowIcon) {
  // 4 by 4 pixels at 4 bytes each; the test compares its data pointer, so the tray icon must refer
  // to this same buffer.
  static const std::vector<std::uint8_t> pixels(4 * 4 * 4, 0xff);
  FakeApp app;
  app.ctx.default_window_icon = shell::Icon{pixels, 4, 4};
  ASSERT_TRUE(setup_app(app));
  expect_states(app);
  EXPECT_FALSE(std::filesystem::exists(session_file)) << "the killed run is recovered";
  ASSERT_TRUE(app.tray);
  EXPECT_EQ(app.tray->tooltip, "Tenvar VPN");
  EXPECT_EQ(app.tray->icon.rgba.data(), pixels.data());
  // A left click must reach the toggle rather than open the menu.
  EXPECT_FALSE(app.tray->menu_on_left_click);
  ASSERT_EQ(app.tray->menu.size(), 2u);
  EXPECT_EQ(app.tray->menu[0].id, "show");
  EXPECT_EQ(app.tray->menu[0].text, "Показать / Скрыть");
  EXPECT_EQ(app.tray->menu[1].id, "quit");
  EXPECT_EQ(app.tray->menu[1].text, "Выход");

  // The menu handler given to the tray must route "quit" to an exit with code 0.
  app.tray->on_menu_event(app, "quit");
  EXPECT_EQ(app.exit_code, std::optional<int>(0));
}

// Without a default window icon, setup_app fails with its error message only after the managers
// are registered and the leftover session is recovered, and it creates no tray.
TEST_F(SetupApp, MissingIconFailsAfterTheStatesAreRegisteredAndTheRunIsRecovered) {
  FakeApp app;
  auto done = setup_app(app);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Иконка приложения не найдена");
  expect_states(app);
  EXPECT_FALSE(std::filesystem::exists(session_file));
  EXPECT_FALSE(app.tray);
}

}  // namespace
}  // namespace tenvar::app
