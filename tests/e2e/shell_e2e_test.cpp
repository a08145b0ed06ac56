// The real executable (and the probe, which runs the same start-up) on a
// private X display.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop_session.hpp"
#include "status_watcher.hpp"

namespace tenvar::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Title the tests look windows up by, and the title every script dialog of the main window must
// carry.
constexpr const char* k_title = "Tenvar VPN";

// A loopback port nothing listens on right now.
int free_tcp_port() {
  // Binding to port 0 lets the kernel pick a free loopback port; getsockname reads back which one,
  // and the socket is closed so that the port can be handed to the tunnel client's configuration.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
char process_state(pid_t pid) {
  // A missing process leaves the stream unopened and the line empty, so rfind finds no ')' and 0
  // comes back.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself contain ')', so the last one is searched; in "42
  // (sh) S 1 ..." it is followed by a space, and close + 2 lands on 'S'.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Each test drives either the real application, which takes no input, or the probe, which answers
// one JSON line per request line on its standard input.
class ShellE2E : public ::testing::Test {
 protected:
  // A member of the fixture, so it is built before and destroyed after every process a test body
  // holds in its locals.
  DesktopSession desktop;

  // The real executable, without a control line: only its window, exit code and standard error are
  // observed.
  static std::unique_ptr<Process> launch_app() {
    return std::make_unique<Process>(std::vector<std::string>{TENVAR_APP_PATH});
  }
  // Extra arguments follow the program path; with_stdin opens the pipe that ask and send_line
  // write requests to.
  static std::unique_ptr<Process> launch_probe(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{SHELL_PROBE_PATH};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(argv, /*with_stdin=*/true);
  }
  // Waits up to 20 s for one answer line; on silence the returned object has no "ok", "visible" or
  // "shown" key, so the callers' defaults treat it as no match and the stderr text shows in the
  // failure message.
  static json ask(Process& probe, const std::string& request) {
    probe.send_line(request);
    auto line = probe.read_line(20s);
    if (!line) return json{{"probe", "no answer"}, {"stderr", probe.drain_stderr()}};
    return json::parse(*line);
  }
  // The page has loaded once the injected namespace and the page's own scripts ran.
  static void wait_for_page(Process& probe) {
    // Up to 100 tries 100 ms apart, about 10 s, before the test is failed.
    for (int i = 0; i < 100; ++i) {
      json r = ask(probe, "eval document.readyState === 'complete' && !!window.__TENVAR__");
      if (r.value("ok", false)) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the page did not load";
  }
  // Window visibility settles within the loop's next turns; poll for it.
  static json visible_becomes(Process& probe, bool visible) {
    json state;
    // Up to 50 polls, about 5 s; the default !visible keeps an answer without the key from
    // counting as a match.
    for (int i = 0; i < 50; ++i) {
      state = ask(probe, "state");
      if (state.value("visible", !visible) == visible) break;
      std::this_thread::sleep_for(100ms);
    }
    // The last observed value, so a window that never settled shows its actual state in the
    // caller's EXPECT.
    return state["visible"];
  }
  // Left, left, right: hidden, shown again, then the menu opens and the
  // window stays as it was.
  static void check_clicks(Process& probe, const std::function<void(bool left)>& click) {
    // Each step gives the click and the visibility and menu state expected after it; the menu
    // check also closes the menu, so the next step starts with none shown.
    struct Step {
      bool left;
      bool visible;
      bool menu;
    };
    for (const Step& step :
         {Step{true, false, false}, Step{true, true, false}, Step{false, true, true}}) {
      SCOPED_TRACE(step.left ? "left click" : "right click");
      click(step.left);
      // visible_becomes waits for the expected state, then the second read after the pause proves
      // it did not flip again.
      EXPECT_EQ(visible_becomes(probe, step.visible), step.visible);
      std::this_thread::sleep_for(200ms);  // a wrong toggle would show by now
      EXPECT_EQ(ask(probe, "state")["visible"], step.visible);
      EXPECT_EQ(ask(probe, "menu")["shown"], step.menu);
    }
  }
  // WM_NORMAL_HINTS as xprop prints it, where the minimum and maximum sizes are read.
  static std::string hints(const std::string& id) {
    return run_tool({"xprop", "-id", id, "WM_NORMAL_HINTS"});
  }
};

// The window starts at 400 by 700, between its limits of 400 by 600 and 500 by 800, mapped, with a
// dark theme variant and Motif hints that withhold maximize.
TEST_F(ShellE2E, WindowOpensWithTitleSizeAndLimitsAndOffersNoMaximize) {
  auto app = launch_app();
  auto id = find_window(app->pid(), k_title, k_window_start);
  ASSERT_TRUE(id) << app->drain_stderr();

  // xprop prints the size limits in words, so a plain substring search checks both bounds.
  std::string h = hints(*id);
  EXPECT_NE(h.find("minimum size: 400 by 600"), std::string::npos) << h;
  EXPECT_NE(h.find("maximum size: 500 by 800"), std::string::npos) << h;
  // xwininfo gives the geometry the window actually has, not only the hinted limits.
  std::string info = run_tool({"xwininfo", "-id", *id});
  EXPECT_NE(info.find("Width: 400"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 700"), std::string::npos) << info;
  EXPECT_EQ(map_state(*id), "IsViewable");
  // The frame is dark whatever the desktop's colour scheme is.
  EXPECT_NE(run_tool({"xprop", "-id", *id, "_GTK_THEME_VARIANT"}).find("\"dark\""),
            std::string::npos);

  // Told to the window manager in the Motif hints, which desktops' managers
  // read for the title-bar buttons and the window menu: the window cannot
  // grow past 500 by 800, so no maximize; it still moves, resizes, minimises
  // and closes. (Openbox, here, keeps every button whatever the hints say.)
  std::istringstream fields(
      run_tool({"xprop", "-id", *id, "_MOTIF_WM_HINTS"})
          .substr(run_tool({"xprop", "-id", *id, "_MOTIF_WM_HINTS"}).find('=') + 1));
  // The Motif hint fields in order: flags, functions, decorations, then further fields this test
  // ignores; xprop prints them in hex, which stoul reads with base 16.
  std::vector<unsigned long> motif;
  for (std::string field; std::getline(fields, field, ',');)
    motif.push_back(std::stoul(field, nullptr, 16));
  ASSERT_GE(motif.size(), 3u);
  // Bit values from the Motif window-manager hints: bit 0 of the flags says the functions field is
  // valid, bit 1 the decorations field; bit 0 of either field, "all", would turn the listed bits
  // into exclusions.
  constexpr unsigned long functions_given = 0x1, decorations_given = 0x2, all = 0x1;
  constexpr unsigned long func_resize = 0x2, func_move = 0x4, func_minimize = 0x8,
                          func_maximize = 0x10, func_close = 0x20;
  constexpr unsigned long decor_title = 0x8, decor_minimize = 0x20, decor_maximize = 0x40;
  // Both flag bits must be set, or a window manager would ignore the fields checked below.
  EXPECT_EQ(motif[0] & (functions_given | decorations_given), functions_given | decorations_given);
  // Neither "all" nor maximize may be set; with "all" the same bits would mean the opposite.
  EXPECT_EQ(motif[1] & (all | func_maximize), 0u) << std::hex << motif[1];
  EXPECT_EQ(motif[1] & (func_resize | func_move | func_minimize | func_close),
            func_resize | func_move | func_minimize | func_close)
      << std::hex << motif[1];
  EXPECT_EQ(motif[2] & (all | decor_maximize), 0u) << std::hex << motif[2];
  EXPECT_EQ(motif[2] & (decor_title | decor_minimize), decor_title | decor_minimize)
      << std::hex << motif[2];
}

// Without a tray host the icon shows nowhere: a hidden window could be
// reached by nothing but a second launch. Closing it quits, as "Выход" does,
// and the tunnel client goes with the application.
TEST_F(ShellE2E, CloseWithoutATrayHostQuitsAndTheTunnelClientGoes) {
  // The probe and the tunnel client sit side by side under one folder, as they would when
  // installed, so the application finds its client beside itself.
  fs::path folder = desktop.home() / "app";
  fs::create_directories(folder);
  for (auto [from, to] : {std::pair{SHELL_PROBE_PATH, "shell_probe"},
                          std::pair{PROXY_CLIENT_PATH, "proxy-client.exe"}}) {
    std::error_code linked;
    // A hard link is tried first; when it fails, for instance across file systems, the file is
    // copied instead.
    fs::create_hard_link(from, folder / to, linked);
    if (linked) fs::copy_file(from, folder / to);
  }
  auto probe = std::make_unique<Process>(
      std::vector<std::string>{(folder / "shell_probe").string()}, /*with_stdin=*/true);
  auto id = find_window(probe->pid(), k_title, k_window_start);
  ASSERT_TRUE(id) << probe->drain_stderr();
  wait_for_page(*probe);
  // Without a shown icon there is no way back to a hidden window, so closing must quit instead of
  // hiding.
  ASSERT_EQ(ask(*probe, "tray shown")["shown"], false) << "no session bus and no embedded tray";

  // Nothing listens there, so the client's local proxy port cannot clash with another process.
  const std::string port = std::to_string(free_tcp_port());
  // The configuration is generated first with the same port the client is then started with; the
  // remote end is loopback port 9, so no real service is needed.
  json made = ask(*probe,
                  "eval window.__TENVAR__.core.invoke('generate_proxy_config', {config: {settings: "
                  "{vpn_mode: 'proxy', local_port: '" +
                      port + "', remote_host: '127.0.0.1', remote_port: '9', key_auth: 'k'}}})");
  ASSERT_EQ(made["ok"]["success"], true) << made;
  json started = ask(*probe,
                     "eval window.__TENVAR__.core.invoke('start_proxy_client', {settings: {host: "
                     "'127.0.0.1', port: '9', key: 'k', proxy: true, proxyPort: '" +
                         port + "', mode: 'proxy'}})");
  ASSERT_TRUE(started["ok"]["pid"].is_number()) << started;
  // The client's pid, checked below with kill and /proc after the application has gone.
  const auto client = started["ok"]["pid"].get<pid_t>();
  ASSERT_EQ(
      ask(*probe, "eval window.__TENVAR__.core.invoke('get_proxy_status', {})")["ok"]["running"],
      true);

  // The window gets the same polite close request a title-bar click sends, not a kill.
  run_tool({"wmctrl", "-i", "-c", *id});  // WM_DELETE_WINDOW, as the title-bar button sends
  // Exit code 0 within 10 s: the close quits cleanly.
  EXPECT_EQ(probe->wait_for(10s), std::optional<int>(0)) << probe->drain_stderr();
  bool gone = false;
  // Up to 100 checks 50 ms apart; kill with signal 0 fails once the pid is gone, and a zombie
  // waiting to be reaped has already stopped running, so both count as gone.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(client, 0) != 0 || process_state(client) == 'Z';
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the tunnel client outlived the application";
}

// With a tray host the close only hides; when the host goes away the hidden
// window comes back, and from then on a close quits.
TEST_F(ShellE2E, CloseHidesWhileATrayHostShowsTheIconAndQuitsOnceItHasGone) {
  // A private D-Bus daemon, so the watcher below can act as the tray host the application
  // registers its icon with.
  PrivateBus bus(desktop.home() / "bus");
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  StatusWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ready());
  auto probe = launch_probe();
  auto id = find_window(probe->pid(), k_title, k_window_start);
  ASSERT_TRUE(id) << probe->drain_stderr();
  // The item's registration with the watcher shows the host saw the icon before its visibility is
  // asked.
  ASSERT_TRUE(watcher.wait_for_item(20s)) << probe->drain_stderr();
  // Polls "tray shown" up to 100 times 100 ms apart; the default !shown keeps a reply without the
  // key from matching.
  auto tray_becomes = [&](bool shown) {
    json r;
    for (int i = 0; i < 100; ++i) {
      r = ask(*probe, "tray shown");
      if (r.value("shown", !shown) == shown) break;
      std::this_thread::sleep_for(100ms);
    }
    return r["shown"];
  };
  ASSERT_EQ(tray_becomes(true), true);

  run_tool({"wmctrl", "-i", "-c", *id});
  // Waits up to 5 s for the window to unmap before its state is checked.
  for (int i = 0; i < 50 && map_state(*id) == "IsViewable"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(map_state(*id), "IsUnMapped");
  EXPECT_EQ(visible_becomes(*probe, false), false);
  // The close only hid the window; the process stays for the tray to bring it back.
  EXPECT_TRUE(probe->running()) << "closing the window must not end the process";

  // The watcher stops acting as a host, so the icon is no longer shown anywhere.
  watcher.set_host(false);
  EXPECT_EQ(tray_becomes(false), false);
  EXPECT_EQ(visible_becomes(*probe, true), true) << "the hidden window must come back";
  // Waits for the window to be mapped again, so the next close request reaches a visible window,
  // which now quits.
  for (int i = 0; i < 50 && map_state(*id) != "IsViewable"; ++i) std::this_thread::sleep_for(100ms);
  run_tool({"wmctrl", "-i", "-c", *id});
  EXPECT_EQ(probe->wait_for(10s), std::optional<int>(0)) << probe->drain_stderr();
}

// confirm(), alert() and prompt() as dialogs of the application's own
// window: its title, Russian buttons, modal to the window; each answer
// reaches the page.
TEST_F(ShellE2E, ScriptDialogsAreTheWindowsOwnAndAnswerThePage) {
  auto probe = launch_probe();
  ASSERT_TRUE(find_window(probe->pid(), k_title, k_window_start)) << probe->drain_stderr();
  wait_for_page(*probe);

  // The text each dialog must show as its message.
  const std::string question = "Удалить ключ? Устройство будет отключено от VPN.";
  struct Case {
    const char* name;
    const char* call;  // the page's call; its value lands in window.__answer
    json buttons;
    const char* click;
    json answer;
  };
  // The order confirm and prompt buttons appear in, as read from the dialog's action area.
  const json confirm_buttons = json::array({"Отмена", "OK"});
  // alert returns undefined, which the page stores as 'returned'; prompt's Отмена gives null, and
  // its OK gives the default text untouched.
  for (const Case& c :
       {Case{"confirm, OK", "confirm(q)", confirm_buttons, "OK", true},
        Case{"confirm, Отмена", "confirm(q)", confirm_buttons, "Отмена", false},
        Case{"alert", "alert(q)", json::array({"OK"}), "OK", "returned"},
        Case{"prompt, OK keeps the default text", "prompt(q, 'по умолчанию')", confirm_buttons,
             "OK", "по умолчанию"},
        Case{"prompt, Отмена", "prompt(q, 'x')", confirm_buttons, "Отмена", nullptr}}) {
    SCOPED_TRACE(c.name);
    // The page's code waits in the dialog, and so does the answer to the
    // request that opened it: its line may come later, and is skipped.
    probe->send_line("eval (window.__answer = 'unanswered', setTimeout(function () { var q = " +
                     json(question).dump() + "; var a = " + c.call +
                     "; window.__answer = a === undefined ? 'returned' : a; }, 0), 'scheduled')");
    // Reads up to three lines for one request and keeps the first one the filter accepts, since a
    // late answer of the opening eval can arrive in between; otherwise a "no answer" object is
    // returned.
    auto next = [&](const std::string& request, const std::function<bool(const json&)>& wanted) {
      probe->send_line(request);
      for (int lines = 0; lines < 3; ++lines) {
        auto line = probe->read_line(20s);
        if (!line) break;
        json r = json::parse(*line);
        if (wanted(r)) return r;
      }
      return json{{"probe", "no answer"}};
    };
    json dialogs;
    // Polls up to 100 times 50 ms apart while the dialog list is still an empty array.
    for (int i = 0; i < 100; ++i) {
      dialogs = next("dialogs", [](const json& r) { return r.is_array(); });
      if (!dialogs.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    // Exactly one dialog, the one the page opened; the checks below read its fields.
    ASSERT_EQ(dialogs.size(), 1u) << dialogs;
    EXPECT_EQ(dialogs[0]["title"], k_title);
    EXPECT_EQ(dialogs[0]["text"], question);
    EXPECT_EQ(dialogs[0]["modal"], true);
    EXPECT_EQ(dialogs[0]["for_main"], true);
    EXPECT_EQ(dialogs[0]["buttons"], c.buttons);
    // Clicks the button whose label matches, which closes the dialog and lets the page's code
    // continue.
    ASSERT_EQ(next(std::string("dialog click ") + c.click,
                   [](const json& r) { return r.contains("clicked"); })["clicked"],
              true);
    json answer;
    // Polls until the page's stored answer has left 'unanswered'; answers of "scheduled" are
    // skipped by the filter.
    for (int i = 0; i < 100; ++i) {
      answer = next("eval window.__answer",
                    [](const json& r) { return r.contains("ok") && r["ok"] != "scheduled"; })["ok"];
      if (answer != "unanswered") break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(answer, c.answer);
    // After the click no dialog remains, so the next case starts with none open.
    EXPECT_EQ(next("dialogs", [](const json& r) { return r.is_array(); }), json::array());
  }
}

TEST_F(ShellE2E, SecondLaunchExitsZeroAndRestoresTheFirstWindow) {
  auto first = launch_probe();
  ASSERT_TRUE(find_window(first->pid(), k_title, k_window_start)) << first->drain_stderr();
  wait_for_page(*first);

  struct Case {
    const char* name;
    std::vector<std::string> prepare;
  };
  // "tray show" toggles the visible window to hidden; "minimize" iconifies it; either way the
  // second launch has something to restore.
  for (const Case& c : {Case{"hidden", {"tray show"}}, Case{"minimised", {"minimize"}}}) {
    SCOPED_TRACE(c.name);
    for (const auto& request : c.prepare) ask(*first, request);
    // Half a second for the window to reach the prepared state before it is checked.
    std::this_thread::sleep_for(500ms);
    json before = ask(*first, "state");
    // The case only tests something when the window starts hidden or minimised.
    ASSERT_TRUE(!before["visible"].get<bool>() || before["minimized"].get<bool>()) << before;

    auto second = launch_app();
    // The second launch hands over to the running one and exits 0 within 20 s.
    EXPECT_EQ(second->wait_for(20s), std::optional<int>(0)) << second->drain_stderr();
    json after;
    // Polls up to 5 s for the first window to become visible and not minimised.
    for (int i = 0; i < 50; ++i) {
      after = ask(*first, "state");
      if (after["visible"].get<bool>() && !after["minimized"].get<bool>()) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(after, (json{{"visible", true}, {"minimized", false}}));
  }
  EXPECT_TRUE(first->running());
}

TEST_F(ShellE2E, FiveSimultaneousLaunchesLeaveExactlyOneInstance) {
  std::vector<std::unique_ptr<Process>> launches;
  // All five start before any is waited on, so they race for the one instance.
  for (int i = 0; i < 5; ++i) launches.push_back(launch_app());
  int handed_over = 0;
  std::vector<Process*> alive;
  for (auto& p : launches) {
    auto code = p->wait_for(20s);
    // Exit 0 means the launch handed over; no exit code after 20 s means it is still running,
    // which only the surviving instance should be; any other code is a failure.
    if (code == std::optional<int>(0))
      ++handed_over;
    else if (!code)
      alive.push_back(p.get());
    else
      ADD_FAILURE() << "a launch failed with " << *code << ": " << p->drain_stderr();
  }
  // Five launches minus the one that stays gives four handovers.
  EXPECT_EQ(handed_over, 4);
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_TRUE(find_window(alive.front()->pid(), k_title, k_window_start));
}

TEST_F(ShellE2E, TrayMenuHasTwoItemsThatToggleAndQuit) {
  auto probe = launch_probe();
  ASSERT_TRUE(find_window(probe->pid(), k_title, k_window_start)) << probe->drain_stderr();
  // Both items in menu order with their ids and labels.
  EXPECT_EQ(ask(*probe, "items"), (json::array({{{"id", "show"}, {"text", "Показать / Скрыть"}},
                                                {{"id", "quit"}, {"text", "Выход"}}})));

  // The first activation hides the window, the second shows it again.
  ask(*probe, "tray show");
  EXPECT_EQ(ask(*probe, "state")["visible"], false);
  ask(*probe, "tray show");
  EXPECT_EQ(ask(*probe, "state")["visible"], true);

  // The quit item ends the process, so no answer is awaited; only the exit code is checked.
  probe->send_line("tray quit");
  EXPECT_EQ(probe->wait_for(10s), std::optional<int>(0));
}

TEST_F(ShellE2E, StatusNotifierItemTogglesOnLeftClickAndOpensTheMenuOnRightClick) {
  PrivateBus bus(desktop.home() / "bus");
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  StatusWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ready());
  auto probe = launch_probe();
  ASSERT_TRUE(find_window(probe->pid(), k_title, k_window_start)) << probe->drain_stderr();
  auto item = watcher.wait_for_item(20s);
  ASSERT_TRUE(item) << "the tray icon never registered: " << probe->drain_stderr();
  // With the item registered the embedded icon is absent, so nothing can be emitted on it.
  EXPECT_EQ(ask(*probe, "embedded activate")["emitted"], false)
      << "the embedded icon must give way to the registered item";

  const char* sni = "org.kde.StatusNotifierItem";
  struct Property {
    const char* name;
    std::string printed;
  };
  // Values as g_variant_print renders them with type annotations, hence the quotes around strings
  // and the objectpath prefix.
  for (const Property& p :
       {Property{"ItemIsMenu", "false"}, Property{"Title", "'Tenvar VPN'"},
        Property{"Menu", "objectpath '/MenuBar'"}, Property{"Status", "'Active'"}}) {
    // The reference is released after the comparison.
    GVariant* value = watcher.property(*item, "/StatusNotifierItem", sni, p.name);
    ASSERT_NE(value, nullptr) << p.name;
    gchar* text = g_variant_print(value, TRUE);
    EXPECT_EQ(std::string(text), p.printed) << p.name;
    g_free(text);
    g_variant_unref(value);
  }

  // Activate stands for a left click and ContextMenu for a right one, both with the same
  // coordinates.
  check_clicks(*probe, [&](bool left) {
    GVariant* reply =
        watcher.call(*item, "/StatusNotifierItem", sni, left ? "Activate" : "ContextMenu",
                     g_variant_new("(ii)", 10, 10));
    ASSERT_NE(reply, nullptr) << watcher.last_error();
    g_variant_unref(reply);
  });

  // The exported menu, as a host reads and clicks it.
  const char* menu = "com.canonical.dbusmenu";
  // GetLayout from the root id 0 with depth -1, all levels, and an empty property-name list, which
  // asks for every property.
  g_autoptr(GVariant) layout =
      watcher.call(*item, "/MenuBar", menu, "GetLayout",
                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr) << watcher.last_error();
  // The reply carries the layout revision first and the root entry second; the root's third field
  // is the list of its children.
  g_autoptr(GVariant) root = g_variant_get_child_value(layout, 1);
  g_autoptr(GVariant) children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<std::string, gint32>> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    g_autoptr(GVariant) boxed = g_variant_get_child_value(children, i);
    // Each child is boxed in a variant holding its id, its properties and its own children.
    g_autoptr(GVariant) child = g_variant_get_variant(boxed);
    g_autoptr(GVariant) props = g_variant_get_child_value(child, 1);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    const gchar* label = "";
    // The borrowed label is copied into the string before props is freed at the end of the
    // iteration; an entry without one keeps the empty label.
    g_variant_lookup(props, "label", "&s", &label);
    entries.emplace_back(label, id);
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "Показать / Скрыть");
  EXPECT_EQ(entries[1].first, "Выход");
  // Each click is answered, also the one that ends the application.
  auto click_entry = [&](gint32 id) {
    GVariant* reply =
        watcher.call(*item, "/MenuBar", menu, "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_NE(reply, nullptr) << watcher.last_error();
    g_variant_unref(reply);
  };
  // The window is visible at this point, so the first entry hides it.
  click_entry(entries[0].second);
  EXPECT_EQ(visible_becomes(*probe, false), false);
  // The second entry quits, so the process exits 0.
  click_entry(entries[1].second);
  EXPECT_EQ(probe->wait_for(10s), std::optional<int>(0));
}

TEST_F(ShellE2E, EmbeddedTrayIconStandsInWithoutASessionBus) {
  auto probe = launch_probe();  // the desktop session disables the bus
  ASSERT_TRUE(find_window(probe->pid(), k_title, k_window_start)) << probe->drain_stderr();
  // The embedded icon must toggle and open the menu the same way the registered item does.
  check_clicks(*probe, [&](bool left) {
    EXPECT_EQ(ask(*probe, left ? "embedded activate" : "embedded popup-menu")["emitted"], true);
  });
}

TEST_F(ShellE2E, PageInvokeResolvesRejectsAndRefusesWhatIsNotData) {
  auto probe = launch_probe();
  ASSERT_TRUE(find_window(probe->pid(), k_title, k_window_start)) << probe->drain_stderr();
  wait_for_page(*probe);

  // Before any connection the status is disconnected with zero bytes up.
  json status = ask(*probe, "eval window.__TENVAR__.core.invoke('get_vpn_status', {})");
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"]["connected"], false);
  EXPECT_EQ(status["ok"]["bytes_up"], 0);

  struct Case {
    const char* call;
    const char* rejection;
  };
  // An unknown command, a plugin command no capability grants, an argument of the wrong type, and
  // a result that is not JSON; each must reject with its own text.
  for (const Case& c : {
           Case{"'get_vpn_statuz', {}", "command get_vpn_statuz not found"},
           Case{"'plugin:window|show', {}",
                "plugin:window|show not allowed: no capability grants this command"},
           Case{"'ping_server', {host: 5}", "invalid type"},
           Case{"'probe_raw_result', {}", "the command answered something that is not JSON"},
       }) {
    json r = ask(*probe, std::string("eval window.__TENVAR__.core.invoke(") + c.call + ")");
    ASSERT_TRUE(r.contains("err")) << c.call << " -> " << r;
    EXPECT_NE(r["err"].get<std::string>().find(c.rejection), std::string::npos)
        << c.call << " -> " << r;
  }
  // The raw command's result sets this global only if it ran as script; undefined means the bridge
  // refused it.
  EXPECT_EQ(ask(*probe, "eval globalThis.__probe_ran === undefined")["ok"], true);
  EXPECT_EQ(ask(*probe,
                "eval Object.isFrozen(window.__TENVAR__) && Object.isFrozen(window.__TENVAR__.core)"
                " && Object.isFrozen(window.__TENVAR_IPC__)")["ok"],
            true);
  // Navigating away from the application's own pages is refused.
  ask(*probe, "eval (location.href = 'http://127.0.0.1:9/', 1)");
  // A second for the navigation to happen if it were let through.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ask(*probe, "eval location.href")["ok"], "tenvar://localhost/index.html");
}

TEST_F(ShellE2E, ShareOpensTheSheetForTheWindowAndAnswersEachCall) {
  auto probe = launch_probe();
  ASSERT_TRUE(find_window(probe->pid(), k_title, k_window_start)) << probe->drain_stderr();
  wait_for_page(*probe);
  const std::string call =
      "eval window.__TENVAR__.core.invoke('share_native', {title: 'Tenvar VPN', "
      "text: 'Мой ключ <b>не разметка</b>', url: 'https://example.com/i/abc'})";
  // Each share call resolves with success, also while the sheet is open.
  EXPECT_EQ(ask(*probe, call), (json{{"ok", {{"success", true}}}}));
  // The sheet is a window of the probe's process found by its title within 10 s.
  ASSERT_TRUE(find_window(probe->pid(), "Поделиться", 10s)) << "the sheet did not appear";
  EXPECT_EQ(ask(*probe, call), (json{{"ok", {{"success", true}}}})) << "a second share answers too";
  // Without the url the call rejects with the error for that argument.
  EXPECT_EQ(
      ask(*probe, "eval window.__TENVAR__.core.invoke('share_native', {title: 't', text: 'x'})")
          .value("err", ""),
      "command share_native: argument `url`: missing required key");
}

TEST_F(ShellE2E, MissingIconFailsStartUpAfterTheStatesAndTheKilledRunReport) {
  // A session file left in the application's data folder, as a run that was killed before it could
  // end its session would leave it.
  auto folder = desktop.home() / "data" / "com.tenvar.vpn.windows";
  std::filesystem::create_directories(folder);
  auto session = folder / "tv_analytics_session.json";
  std::ofstream(session) << R"({"app_id":"a61c0b4e29d8f375","sid":"s1","server":"203.0.113.10",)"
                            R"("proto":"proxy-client","source":"app","start_unix":1700000000,)"
                            R"("last_alive":1700000600})";

  // --no-icon removes the default window icon from the context, so start-up fails at the icon.
  auto probe = launch_probe({"--no-icon"});
  // Start-up ends with code 101 within 20 s.
  EXPECT_EQ(probe->wait_for(20s), std::optional<int>(101));
  EXPECT_NE(probe->drain_stderr().find("Иконка приложения не найдена"), std::string::npos)
      << probe->drain_stderr();
  // The leftover session was reported and removed before start-up failed at the icon.
  EXPECT_FALSE(std::filesystem::exists(session)) << "the leftover session is reported and deleted";
}

}  // namespace
}  // namespace tenvar::e2e
