// The account roads in the real window of the automation build, driven
// through WebKitWebDriver against the mock service (over TLS, behind the
// loopback CONNECT proxy of connect_road_service.js): signing in, the
// script dialogs, the document upload and copying to the desktop clipboard.
//
// What WebKitGTK gives the page here, and the shell keeps as it is:
// - confirm()/alert(): the shell shows them as dialogs of the window itself.
//   The driver reads their text but cannot answer them (WebKit answers only
//   its own built-in dialog for it): the keyboard and the frame do.
// - <input type=file>: the shell answers `run-file-chooser` with a GTK file
//   chooser of the window that leaves the user's recently used files alone.
//   A view under automation never shows it (the driver answers the open
//   panel itself with the files a test types into the input), so one road
//   runs the test build without a driver and works the chooser with the
//   pointer and the keyboard.
// - Clipboard: navigator.clipboard.writeText and execCommand('copy') write
//   the desktop clipboard from a user's click; page scripts cannot read it.
// - navigator.share is not offered.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The application under its own driver with the W3C requests these roads
// need beyond the shared ones: element positions, files for a file input,
// and the user prompt endpoints.
class AccountApp : public AppRun {
 public:
  using AppRun::AppRun;

  // The element's centre in the view, in CSS pixels, once it stands still.
  json centre(const std::string& script) {
    std::string found = element(script);
    if (found.empty()) return json();
    const json request{
        {"script",
         "var r = arguments[0].getBoundingClientRect();"
         " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];"},
        {"args", json::array({{{k_element, found}}})}};
    json last;
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(150ms)) {
      json now = session_request("POST", "/execute/sync", request).value;
      if (now == last) break;
      last = now;
    }
    return last;
  }
  // The files a file input gets (the input itself may stay hidden).
  [[nodiscard]] std::string choose_file(const std::string& script, const std::string& path) {
    std::string found = element(script);
    if (found.empty()) return "no element for: " + script;
    WebDriverReply r = driver().type(id(), found, path);
    return r.status == 200 ? "" : "typing failed: " + r.value.dump();
  }
  // The open prompt's text once one shows, or nullopt after `limit`.
  std::optional<std::string> prompt_text(std::chrono::milliseconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      WebDriverReply r = session_request("GET", "/alert/text", nullptr);
      if (r.status == 200 && r.value.is_string()) return r.value.get<std::string>();
    }
    return std::nullopt;
  }
  // True once no prompt is open any more.
  bool prompt_gone(std::chrono::milliseconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      if (session_request("GET", "/alert/text", nullptr).status == 404) return true;
    }
    return false;
  }
  int answer_prompt(bool accept) {
    return session_request("POST", accept ? "/alert/accept" : "/alert/dismiss", json::object())
        .status;
  }
};

// What the desktop clipboard holds now, read the way any other program would.
std::string desktop_clipboard() {
  std::string text;
  if (FILE* pipe = ::popen("xclip -o -selection clipboard 2>/dev/null", "r")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
    ::pclose(pipe);
  }
  return text;
}

std::string wait_clipboard(const std::string& expected, std::chrono::milliseconds limit) {
  std::string now = desktop_clipboard();
  for (auto until = Clock::now() + limit; now != expected && Clock::now() < until;
       now = desktop_clipboard())
    std::this_thread::sleep_for(100ms);
  return now;
}

// GTK's delay between a change to the recently used files and its write.
constexpr auto k_recent_write_delay = 250ms;

// A recently used files list (the desktop's XBEL) naming `uri` only, used
// just now by another program (GTK itself forgets entries a month old).
std::string recently_used_with(const std::string& uri) {
  char now[32];
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&t, &utc));
  const std::string at(now);
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks" xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
  <bookmark href=")" +
         uri + R"(" added=")" + at + R"(" modified=")" + at + R"(" visited=")" + at + R"(">
    <info><metadata owner="http://freedesktop.org"><mime:mime-type type="text/plain"/><bookmark:applications><bookmark:application name="notes" exec="notes %u" modified=")" +
         at + R"(" count="1"/></bookmark:applications></metadata></info>
  </bookmark>
</xbel>
)";
}

// One part of a multipart/form-data body.
struct Part {
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The parts of a multipart body, by the boundary its first line names.
std::vector<Part> multipart_parts(const std::string& body) {
  std::vector<Part> parts;
  auto first_end = body.find("\r\n");
  if (body.rfind("--", 0) != 0 || first_end == std::string::npos) return parts;
  const std::string delimiter = "\r\n" + body.substr(0, first_end);
  std::size_t at = first_end + 2;
  for (;;) {
    auto next = body.find(delimiter, at);
    if (next == std::string::npos) break;
    std::string raw = body.substr(at, next - at);
    auto split = raw.find("\r\n\r\n");
    if (split == std::string::npos) break;
    Part part;
    part.body = raw.substr(split + 4);
    std::size_t line = 0;
    while (line < split) {
      auto end = raw.find("\r\n", line);
      if (end == std::string::npos || end > split) end = split;
      std::string header = raw.substr(line, end - line);
      if (auto colon = header.find(':'); colon != std::string::npos) {
        std::string name = header.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = header.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        part.headers[name] = value;
      }
      line = end + 2;
    }
    parts.push_back(std::move(part));
    at = next + delimiter.size();
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;
  }
  return parts;
}

class AccountE2E : public ::testing::Test {
 protected:
  DesktopSession desktop;
  ScopedEnv env;
  std::optional<MockService> service;

  void SetUp() override {
    service.emplace(desktop.home(), "unused@127.0.0.1:9");
    ASSERT_TRUE(service->ready()) << service->failure();
    point_window_at(env, service->proxy_port(), service->cert(), service->hosts());
  }

  // Signed in with the mock's session, on `screen`.
  [[nodiscard]] std::string open_signed_in(AppRun& app, const std::string& screen) {
    if (std::string failed = app.started(); !failed.empty()) return failed;
    if (std::string failed = app.restart_with("auth_token", "\"tok-auth\""); !failed.empty())
      return failed;
    app.run("navigateTo(" + json(screen).dump() + ");");
    return app.show(screen);
  }
};

TEST_F(AccountE2E, SignInWithThePasswordLandsOnTheSignedInMainScreen) {
  AccountApp app(TENVAR_AUTOMATION_APP_PATH);
  ASSERT_EQ(app.started(), "");
  ASSERT_EQ(app.poll(k_active_screens, json::array({"screen-auth"}), 10s),
            json::array({"screen-auth"}));

  ASSERT_EQ(app.click("return Array.prototype.filter.call("
                      "document.querySelectorAll('#screen-auth button'),"
                      " function (b) { return b.textContent.trim() === 'Войти'; })[0];"),
            "");
  ASSERT_EQ(app.poll("return document.getElementById('connect-modal').classList.contains('active')"
                     " && document.getElementById('auth-login-input').offsetParent !== null;",
                     true, 10s),
            true);
  ASSERT_EQ(app.type("return document.getElementById('auth-login-input');", "ivan"), "");
  ASSERT_EQ(app.type("return document.getElementById('auth-pass-input');", "s3cret pass"), "");
  ASSERT_EQ(app.click("return document.getElementById('auth-submit-btn');"), "");

  ASSERT_EQ(app.poll(k_active_screens, json::array({"screen-servers"}), 20s),
            json::array({"screen-servers"}))
      << "auth error line: "
      << app.run("return document.getElementById('auth-error').textContent;");
  const json signed_in{{"token", "tok-auth"},
                       {"loggedIn", true},
                       {"sheetOpen", false},
                       {"header", "Личный кабинет"},
                       {"password", ""}};
  EXPECT_EQ(
      app.poll("return {token: Store.get('auth_token'), loggedIn: Auth.isLoggedIn(),"
               " sheetOpen: document.getElementById('connect-modal').classList.contains('active'),"
               " header: document.getElementById('header-auth-btn').title,"
               " password: document.getElementById('auth-pass-input').value};",
               signed_in, 10s),
      signed_in);

  // Exactly one sign-in, with the typed login and the password as typed.
  json auth = service->calls("POST /api/client/auth");
  ASSERT_TRUE(auth.is_array() && auth.size() == 1) << auth;
  EXPECT_EQ(auth[0]["body"]["login"], "ivan");
  EXPECT_EQ(auth[0]["body"]["pass"], "s3cret pass");
}

// The window's own dialog, titled as the window and modal to it, answers the
// page: Return is "OK", Escape and the frame's close are "Отмена".
TEST_F(AccountE2E, ScriptDialogsShowForTheWindowAndAnswerThePage) {
  AccountApp app(TENVAR_AUTOMATION_APP_PATH);
  ASSERT_EQ(app.started(), "");
  auto titled = [] {
    std::vector<std::string> ids;
    std::istringstream lines(run_tool({"wmctrl", "-l"}));
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > 10 && line.compare(line.size() - 10, 10, "Tenvar VPN") == 0)
        ids.push_back(line.substr(0, line.find(' ')));
    }
    return ids;
  };
  const std::vector<std::string> before = titled();
  ASSERT_EQ(before.size(), 1u) << run_tool({"wmctrl", "-l"});
  const std::optional<std::string> main_window = before.front();

  struct Case {
    const char* name;
    const char* call;  // the page's call; its value lands in window.__answer
    const char* by;    // an X key name, or "close" for the frame's close button
    json answer;
  };
  const std::string question = "Удалить ключ? Устройство будет отключено от VPN.";
  for (const Case& c : {Case{"confirm, Return on the dialog", "confirm", "Return", true},
                        Case{"confirm, Escape on the dialog", "confirm", "Escape", false},
                        Case{"confirm, the dialog's frame closed", "confirm", "close", false},
                        Case{"alert, Return", "alert", "Return", "returned"}}) {
    SCOPED_TRACE(c.name);
    // Asked from a timer: the page's own code, not the driver's script, waits in it.
    app.run(std::string("window.__answer = 'unanswered'; setTimeout(function () {"
                        " var a = window.") +
            c.call + "(" + json(question).dump() +
            "); window.__answer = a === undefined ? 'returned' : a; }, 0);");
    ASSERT_EQ(app.prompt_text(10s), question);
    // A top-level window of its own, for the application's window.
    std::optional<std::string> dialog;
    for (auto until = Clock::now() + 10s; !dialog && Clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      for (const std::string& id : titled())
        if (id != *main_window) dialog = id;
    }
    ASSERT_TRUE(dialog) << run_tool({"wmctrl", "-l"});
    const std::string transient = run_tool({"xprop", "-id", *dialog, "WM_TRANSIENT_FOR"});
    const auto hash = transient.find("# ");
    ASSERT_NE(hash, std::string::npos) << transient;
    EXPECT_EQ(std::stoul(transient.substr(hash + 2), nullptr, 16),
              std::stoul(*main_window, nullptr, 16))
        << transient;
    const std::string state = run_tool({"xprop", "-id", *dialog, "_NET_WM_STATE"});
    EXPECT_NE(state.find("_NET_WM_STATE_MODAL"), std::string::npos) << state;
    const std::string by = c.by;
    if (by == "close") {
      run_tool({"wmctrl", "-i", "-c", *dialog});
    } else {
      run_tool({"xdotool", "windowactivate", "--sync", *dialog});
      run_tool({"xdotool", "key", "--clearmodifiers", by});
    }
    ASSERT_TRUE(app.prompt_gone(10s));
    EXPECT_EQ(app.run("return window.__answer;"), c.answer);
  }
}

TEST_F(AccountE2E, DocumentUploadSendsTheChosenFileToTheService) {
  const std::string bytes =
      "%PDF-1.4\n% Договор, подписан\n1 0 obj << /Type /Catalog >> endobj\n\x01\x02\x7f\n%%EOF\n";
  const fs::path file = desktop.home() / "договор.pdf";
  std::ofstream(file, std::ios::binary) << bytes;

  AccountApp app(TENVAR_AUTOMATION_APP_PATH);
  ASSERT_EQ(open_signed_in(app, "screen-docs"), "");
  ASSERT_EQ(app.run("return document.getElementById('doc-file').accept;"),
            "image/*,application/pdf");
  ASSERT_EQ(app.choose_file("return document.getElementById('doc-file');", file.string()), "");

  json uploads = service->wait_calls("POST /api/client/documents", 1, 20s);
  ASSERT_TRUE(uploads.is_array() && uploads.size() == 1) << uploads;
  EXPECT_EQ(uploads[0]["token"], "tok-auth");
  ASSERT_TRUE(uploads[0]["body"].is_string()) << uploads[0];
  std::vector<Part> parts = multipart_parts(uploads[0]["body"].get<std::string>());
  ASSERT_EQ(parts.size(), 3u) << uploads[0]["body"];
  EXPECT_EQ(parts[0].headers["content-disposition"],
            "form-data; name=\"file\"; filename=\"договор.pdf\"");
  EXPECT_EQ(parts[0].headers["content-type"], "application/pdf");
  EXPECT_EQ(parts[0].body, bytes);
  EXPECT_EQ(parts[1].headers["content-disposition"], "form-data; name=\"doc_key\"");
  EXPECT_EQ(parts[1].body, "agreement");
  EXPECT_EQ(parts[2].headers["content-disposition"], "form-data; name=\"version\"");
  EXPECT_EQ(parts[2].body, "");

  // The screen takes the next file again once the service has answered.
  const json ready{{"busy", false}, {"input", false}, {"value", ""}};
  EXPECT_EQ(app.poll("var b = document.getElementById('doc-upload-btn'),"
                     " i = document.getElementById('doc-file');"
                     " return {busy: b.disabled, input: i.disabled, value: i.value};",
                     ready, 10s),
            ready);
  EXPECT_EQ(service->calls("POST /api/client/documents").size(), 1u);
}

// Without a driver the view runs the shell's GTK file chooser for the
// window. The road to the documents screen is measured in a driven run of
// the same build and window; a second run, with no driver and the session
// that run stored, is then worked only with the pointer and the keyboard.
TEST_F(AccountE2E, DocumentUploadThroughTheDesktopFileChooser) {
  const std::string bytes = "%PDF-1.4\n% signed\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n";
  const fs::path file = desktop.home() / "signed-agreement.pdf";
  std::ofstream(file, std::ios::binary) << bytes;
  // The user's recently used files, with one another program put there.
  const fs::path other = desktop.home() / "holiday-notes.txt";
  std::ofstream(other) << "notes";
  const fs::path recent = desktop.home() / "data" / "recently-used.xbel";
  fs::create_directories(recent.parent_path());
  std::ofstream(recent) << recently_used_with("file://" + other.string());

  const std::vector<std::string> road{
      "return document.querySelector('#screen-servers [aria-label=\"Меню\"]');",
      "return "
      "document.querySelector('.sidebar-item[onclick^=\"navigateTo(\\'screen-balance\\')\"]');",
      "return document.getElementById('bal-docs-row');",
      "return document.getElementById('doc-upload-btn');"};
  std::vector<json> points;
  {
    AccountApp app(TENVAR_AUTOMATION_APP_PATH);
    ASSERT_EQ(open_signed_in(app, "screen-servers"), "");
    for (std::size_t i = 0; i < road.size(); ++i) {
      json point = app.centre(road[i]);
      ASSERT_TRUE(point.is_array() && point.size() == 2) << road[i] << " -> " << point;
      points.push_back(point);
      if (i + 1 < road.size()) {
        ASSERT_EQ(app.click(road[i]), "");
      }
    }
    ASSERT_EQ(app.poll(k_active_screens, json::array({"screen-docs"}), 10s),
              json::array({"screen-docs"}));
  }
  const std::size_t docs_before = service->calls("GET /api/client/documents").size();

  Process app({TENVAR_AUTOMATION_APP_PATH});
  std::optional<std::string> window = find_window(app.pid(), "Tenvar VPN", k_window_start);
  ASSERT_TRUE(window) << app.drain_stderr();
  // Signed in from the stored session: the start asks the service who it is.
  ASSERT_FALSE(service->wait_calls("GET /api/client/me", 2, 20s).size() < 2);
  std::this_thread::sleep_for(1s);
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    run_tool({"xdotool", "mousemove", "--window", *window, std::to_string(points[i][0].get<int>()),
              std::to_string(points[i][1].get<int>()), "click", "1"});
    std::this_thread::sleep_for(800ms);
  }
  ASSERT_GT(service->wait_calls("GET /api/client/documents", docs_before + 1, 10s).size(),
            docs_before)
      << "the documents screen did not open";
  std::this_thread::sleep_for(500ms);
  run_tool({"xdotool", "mousemove", "--window", *window,
            std::to_string(points.back()[0].get<int>()),
            std::to_string(points.back()[1].get<int>()), "click", "1"});

  // The chooser is the application's other top-level window.
  std::string chooser;
  for (auto until = Clock::now() + 10s; chooser.empty() && Clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    std::istringstream lines(run_tool({"wmctrl", "-l", "-p"}));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string id, desk, owner;
      fields >> id >> desk >> owner;
      if (owner == std::to_string(app.pid()) && id != *window) chooser = id;
    }
  }

  ASSERT_FALSE(chooser.empty()) << "no file chooser showed";
  run_tool({"xdotool", "windowactivate", "--sync", chooser});
  run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+l"});
  std::this_thread::sleep_for(300ms);
  run_tool({"xdotool", "type", "--delay", "15", file.string()});
  std::this_thread::sleep_for(300ms);
  run_tool({"xdotool", "key", "--clearmodifiers", "Return"});

  json uploads = service->wait_calls("POST /api/client/documents", 1, 20s);
  ASSERT_TRUE(uploads.is_array() && uploads.size() == 1) << uploads;
  EXPECT_EQ(uploads[0]["token"], "tok-auth");
  std::vector<Part> parts = multipart_parts(uploads[0]["body"].get<std::string>());
  ASSERT_EQ(parts.size(), 3u) << uploads[0]["body"];
  EXPECT_EQ(parts[0].headers["content-disposition"],
            "form-data; name=\"file\"; filename=\"signed-agreement.pdf\"");
  EXPECT_EQ(parts[0].body, bytes);
  EXPECT_EQ(parts[1].body, "agreement");

  // The chosen document stays out of the user's recently used files, and
  // what was there stays. GTK writes that file from the loop once a change is
  // k_recent_write_delay old; the window's close, handled on the same loop
  // after that, ends the application only once such a write is done.
  std::this_thread::sleep_for(k_recent_write_delay);
  run_tool({"wmctrl", "-i", "-c", *window});
  ASSERT_TRUE(app.wait_for(20s)) << "closing the window did not end the application";
  std::ifstream in(recent);
  const std::string recorded((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  EXPECT_EQ(recorded.find("signed-agreement"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("holiday-notes.txt"), std::string::npos) << recorded;
}

// Each copy the page makes from a click reaches the desktop clipboard. The
// web view offers no share function, so sharing the referral code copies it.
TEST_F(AccountE2E, CopiesFromAClickReachTheDesktopClipboard) {
  AccountApp app(TENVAR_AUTOMATION_APP_PATH);
  ASSERT_EQ(app.started(), "");
  EXPECT_EQ(app.run("return [typeof navigator.share, typeof navigator.canShare,"
                    " typeof navigator.clipboard.writeText];"),
            json({"undefined", "undefined", "function"}));

  // The invite key just created: its sheet's copy button.
  ASSERT_EQ(open_signed_in(app, "screen-invite"), "");
  app.run("App.openCreateInviteKey();");
  ASSERT_EQ(app.poll("var b = document.getElementById('cik-btn'); return !!b && !b.disabled &&"
                     " document.getElementById('cik-tariff-select').value !== '';",
                     true, 15s),
            true);
  ASSERT_EQ(app.click("return document.getElementById('cik-btn');"), "");
  ASSERT_EQ(app.poll("return document.getElementById('show-invite-key-modal').classList"
                     ".contains('active') ? document.getElementById('new-invite-key-code')"
                     ".textContent : null;",
                     "NEWCODE", 15s),
            "NEWCODE")
      << "create error: " << app.run("return document.getElementById('cik-error').textContent;")
      << ", created: " << service->calls("POST /api/client/invite_keys");
  ASSERT_EQ(app.click("return document.querySelector('#show-invite-key-modal"
                      " [onclick*=\"copyInviteKey\"]');"),
            "");
  EXPECT_EQ(wait_clipboard("NEWCODE", 10s), "NEWCODE");
  EXPECT_EQ(app.poll("var t = document.querySelectorAll('.tv-toast');"
                     " return t.length ? t[t.length - 1].textContent : null;",
                     "Ключ скопирован", 5s),
            "Ключ скопирован");

  ASSERT_EQ(app.click("return document.querySelector('#show-invite-key-modal .invite-done');"), "");
  ASSERT_EQ(app.poll("return document.querySelector('.overlay.active') === null;", true, 5s), true);

  // The referral code's share button, with no share function: the message goes to the clipboard.
  app.run("navigateTo('screen-refer');");
  ASSERT_EQ(
      app.poll("return document.getElementById('refer-code').textContent.trim();", "PROMO7", 15s),
      "PROMO7");
  ASSERT_EQ(app.click("return document.getElementById('refer-share-btn');"), "");
  const std::string message = app.run("return App._referShareText('PROMO7');").get<std::string>();
  ASSERT_NE(message.find("Твой промокод: PROMO7"), std::string::npos) << message;
  EXPECT_EQ(wait_clipboard(message, 10s), message);

  // The logs screen's copy: the document's copy command over a text area.
  app.run("console.info('строка для буфера 42');");
  app.run("navigateTo('screen-debug');");
  ASSERT_EQ(app.click("return document.getElementById('debug-copy-btn');"), "");
  std::string logs = desktop_clipboard();
  for (auto until = Clock::now() + 10s;
       logs.find("строка для буфера 42") == std::string::npos && Clock::now() < until;
       logs = desktop_clipboard())
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(logs.find("строка для буфера 42"), std::string::npos) << logs;

  // Page scripts write only from a click, and never read what the desktop holds.
  const std::string before = desktop_clipboard();
  json unasked = app.run(
      "window.__w = 'pending'; navigator.clipboard.writeText('unasked').then("
      "function () { window.__w = 'written'; }, function (e) { window.__w = e.name; });"
      " var t = document.createElement('textarea'); document.body.appendChild(t); t.focus();"
      " var pasted = document.execCommand('paste'); var got = t.value; t.remove();"
      " return [pasted, got];");
  EXPECT_EQ(unasked, json({false, ""}));
  EXPECT_EQ(app.poll("return window.__w;", "NotAllowedError", 5s), "NotAllowedError");
  EXPECT_EQ(desktop_clipboard(), before);
}

}  // namespace
}  // namespace tenvar::e2e
