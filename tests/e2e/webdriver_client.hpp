#pragma once

// A WebKitWebDriver on 127.0.0.1 for one test and the few W3C WebDriver
// requests the tests use. The driver, and the browser it starts, end with it.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_session.hpp"

namespace tenvar::e2e {

struct WebDriverReply {
  int status = 0;  // HTTP status; 0 when the driver did not answer
  nlohmann::json value;
};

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

}  // namespace tenvar::e2e
