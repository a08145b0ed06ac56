#pragma once

// A WebKitWebDriver on 127.0.0.1 for one test and the few W3C WebDriver
// requests the tests use, and one run of the application under it. The
// driver, and the browser it starts, end with it.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_session.hpp"

namespace tenvar::e2e {

struct WebDriverReply {
  int status = 0;  // HTTP status; 0 when the driver did not answer
  nlohmann::json value;
};

// The W3C name of the key that holds an element reference.
inline constexpr const char* k_element = "element-6066-11e4-a52e-4f735466cecf";

// A loopback port nobody listens on now.
int free_port();

class WebDriver {
 public:
  WebDriver();  // starts WebKitWebDriver on a free port and waits until it answers
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  // A session for `binary` run with `args`; its id, or the driver's answer as error text.
  WebDriverReply new_session(const std::string& binary, const std::vector<std::string>& args);
  // Runs `script` as an asynchronous script; its callback's value.
  WebDriverReply execute_async(const std::string& session, const std::string& script);
  WebDriverReply execute(const std::string& session, const std::string& script);
  WebDriverReply delete_session(const std::string& session);
  // Element references of every element matching the CSS `selector`, in document order.
  std::vector<std::string> find_elements(const std::string& session, const std::string& selector);
  // A pointer click at the element's centre, delivered as input events to the view.
  WebDriverReply click(const std::string& session, const std::string& element);
  // Key presses into the element, as input events to the view.
  WebDriverReply type(const std::string& session, const std::string& element,
                      const std::string& text);
  // Reloads the page and answers once it has loaded again.
  WebDriverReply refresh(const std::string& session);
  // The driver leads a process group that also holds the browser it started.
  [[nodiscard]] pid_t pid() const { return driver_ ? driver_->pid() : -1; }
  // Any other W3C request: "GET", "DELETE" or "POST" (with `body`) of `path`.
  WebDriverReply request(const std::string& method, const std::string& path,
                         const nlohmann::json& body);

 private:
  int port_ = 0;
  bool ready_ = false;
  std::optional<Process> driver_;
};

// One run of the application under its own driver, worked like a user: real
// pointer clicks and key presses on the elements scripts find. The
// application holds the one-instance endpoint, so it is waited for at the
// end: a later start would only hand over to it.
class AppRun {
 public:
  explicit AppRun(const std::string& binary);
  ~AppRun();
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;

  // Empty once the session is up and the page shows; else what went wrong.
  [[nodiscard]] std::string started();
  nlohmann::json run(const std::string& script);
  // The script's value once it equals `expected`, or its last value after `limit`.
  nlohmann::json poll(const std::string& script, const nlohmann::json& expected,
                      std::chrono::milliseconds limit);
  bool eventually(const std::string& script, std::chrono::milliseconds limit);
  // Writes each key (JSON text) under "tv:" and starts the page again, so that
  // its start-up reads them as a user's stored choices.
  [[nodiscard]] std::string restart_with(
      const std::vector<std::pair<std::string, std::string>>& stored);
  [[nodiscard]] std::string restart_with(const std::string& key, const std::string& value) {
    return restart_with({{key, value}});
  }
  // The reference of the element the script returns, or empty.
  std::string element(const std::string& script);
  // A click on the element `script` returns, once it is shown and stands
  // still (sheets and screens slide in).
  [[nodiscard]] std::string click(const std::string& script);
  [[nodiscard]] std::string type(const std::string& script, const std::string& text);
  // Empty once `screen` is the one active screen.
  [[nodiscard]] std::string show(const std::string& screen);
  nlohmann::json page_state();
  // A W3C request of `path` below this session.
  WebDriverReply session_request(const std::string& method, const std::string& path,
                                 const nlohmann::json& body);
  WebDriver& driver() { return driver_; }
  [[nodiscard]] const std::string& id() const { return id_; }

 private:
  std::string settled(const std::string& script, std::string& element);

  WebDriver driver_;
  std::string id_;
  std::string error_;
};

}  // namespace tenvar::e2e
