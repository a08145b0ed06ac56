/*
 * Drives the application through a WebKitWebDriver child process over the W3C WebDriver HTTP
 * protocol. WebDriver picks a free loopback port, starts the driver on it and polls /status until
 * it answers; each request opens a fresh HTTP client and keeps only the status and the reply's
 * value member. AppRun owns one WebDriver and one session and builds user-like steps on them:
 * scripts polled until they give an expected value, and clicks or typing only once the target has
 * stopped moving.
 */
#include "webdriver_client.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "page_support.hpp"

namespace tenvar::e2e {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Binding to port 0 lets the kernel choose a free port, which getsockname then reports; the socket
// is closed again so the driver can bind it. Returns 0 when binding fails.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

WebDriver::WebDriver() : port_(free_port()) {
  driver_.emplace(std::vector<std::string>{"WebKitWebDriver", "--host=127.0.0.1",
                                           "--port=" + std::to_string(port_)});
  // Up to 100 probes 100 ms apart: about ten seconds, plus the probes themselves, each of which
  // may wait 2 s to connect.
  for (int i = 0; i < 100 && !ready_; ++i) {
    if (request("GET", "/status", nullptr).status == 200)
      ready_ = true;
    else
      std::this_thread::sleep_for(100ms);
  }
}

WebDriver::~WebDriver() = default;  // the Process kills the driver and waits for it

WebDriverReply WebDriver::request(const std::string& method, const std::string& path,
                                  const json& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(2, 0);
  // Script runs and reloads can take long, so a reply may take a minute, while a driver that is
  // not listening shows within 2 s.
  client.set_read_timeout(60, 0);
  httplib::Result result = method == "GET" ? client.Get(path)
                           : method == "DELETE"
                               ? client.Delete(path)
                               : client.Post(path, body.dump(), "application/json");
  WebDriverReply reply;
  if (!result) return reply;
  reply.status = result->status;
  // Parsing without exceptions turns a body that is not JSON into a discarded value, which is not
  // an object, so value stays null.
  json parsed = json::parse(result->body, nullptr, false);
  if (parsed.is_object() && parsed.contains("value")) reply.value = parsed["value"];
  return reply;
}

WebDriverReply WebDriver::new_session(const std::string& binary,
                                      const std::vector<std::string>& args) {
  json options{{"binary", binary}, {"args", args}};
  json body{{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  return request("POST", "/session", body);
}

WebDriverReply WebDriver::execute_async(const std::string& session, const std::string& script) {
  return request("POST", "/session/" + session + "/execute/async",
                 json{{"script", script}, {"args", json::array()}});
}

WebDriverReply WebDriver::execute(const std::string& session, const std::string& script) {
  return request("POST", "/session/" + session + "/execute/sync",
                 json{{"script", script}, {"args", json::array()}});
}

WebDriverReply WebDriver::delete_session(const std::string& session) {
  return request("DELETE", "/session/" + session, nullptr);
}

std::vector<std::string> WebDriver::find_elements(const std::string& session,
                                                  const std::string& selector) {
  WebDriverReply reply = request("POST", "/session/" + session + "/elements",
                                 json{{"using", "css selector"}, {"value", selector}});
  std::vector<std::string> elements;
  if (reply.status != 200 || !reply.value.is_array()) return elements;
  for (const json& element : reply.value)
    if (element.contains(k_element)) elements.push_back(element[k_element].get<std::string>());
  return elements;
}

WebDriverReply WebDriver::click(const std::string& session, const std::string& element) {
  // An empty object is sent as the body rather than null, whose dump would be the text null.
  return request("POST", "/session/" + session + "/element/" + element + "/click", json::object());
}

WebDriverReply WebDriver::type(const std::string& session, const std::string& element,
                               const std::string& text) {
  return request("POST", "/session/" + session + "/element/" + element + "/value",
                 json{{"text", text}});
}

WebDriverReply WebDriver::refresh(const std::string& session) {
  return request("POST", "/session/" + session + "/refresh", json::object());
}

AppRun::AppRun(const std::string& binary) {
  if (!driver_.ready()) {
    error_ = "WebKitWebDriver did not start";
    return;
  }
  WebDriverReply session = driver_.new_session(binary, {});
  id_ = session.value.value("sessionId", "");
  if (session.status != 200 || id_.empty()) error_ = "no session: " + session.value.dump();
}

AppRun::~AppRun() {
  // The body runs before the driver_ member is destroyed, so the session ends first and the
  // application gets up to about ten seconds to leave the driver's process group.
  if (!id_.empty()) driver_.delete_session(id_);
  // The application ends with its session; the driver's process group, which
  // holds it, goes with the driver.
  for (int i = 0; i < 100 && live_members(driver_.pid()) > 0; ++i)
    std::this_thread::sleep_for(100ms);
}

std::string AppRun::started() {
  if (!error_.empty()) return error_;
  // k_loaded is polled for up to 20 s; on failure page_state reports how far the page got.
  if (!eventually(k_loaded, 20s)) return "the page did not finish loading: " + page_state().dump();
  return "";
}

json AppRun::run(const std::string& script) {
  WebDriverReply r = driver_.execute(id_, script);
  // A failed script yields an object naming the HTTP status, which never equals a bool or an
  // array, so poll and eventually time out and show it as the value.
  return r.status == 200 ? r.value : json{{"script failed", r.status}, {"value", r.value}};
}

json AppRun::poll(const std::string& script, const json& expected,
                  std::chrono::milliseconds limit) {
  json value = run(script);
  // The script runs once even with a zero limit, then every 100 ms until it gives expected or the
  // limit passes.
  for (auto until = Clock::now() + limit; value != expected && Clock::now() < until;
       value = run(script))
    std::this_thread::sleep_for(100ms);
  return value;
}

bool AppRun::eventually(const std::string& script, std::chrono::milliseconds limit) {
  return poll(script, true, limit) == true;
}

std::string AppRun::restart_with(const std::vector<std::pair<std::string, std::string>>& stored) {
  std::string script;
  for (const auto& [key, value] : stored)
    script += "localStorage.setItem(" + json("tv:" + key).dump() + ", " + json(value).dump() + ");";
  run(script);
  WebDriverReply r = driver_.refresh(id_);
  if (r.status != 200) return "reload failed: " + r.value.dump();
  return eventually(k_loaded, 20s) ? "" : "the page did not load again: " + page_state().dump();
}

std::string AppRun::element(const std::string& script) {
  json found = run(script);
  return found.is_object() && found.contains(k_element) ? found[k_element].get<std::string>() : "";
}

std::string AppRun::click(const std::string& script) {
  std::string found;
  if (std::string failed = settled(script, found); !failed.empty()) return failed;
  WebDriverReply r = driver_.click(id_, found);
  return r.status == 200 ? "" : "click failed: " + r.value.dump();
}

std::string AppRun::type(const std::string& script, const std::string& text) {
  std::string found;
  if (std::string failed = settled(script, found); !failed.empty()) return failed;
  WebDriverReply r = driver_.type(id_, found, text);
  return r.status == 200 ? "" : "typing failed: " + r.value.dump();
}

std::string AppRun::show(const std::string& screen) {
  json active = poll(k_active_screens, json::array({screen}), 20s);
  return active == json::array({screen}) ? "" : "active screens: " + active.dump();
}

json AppRun::page_state() {
  return run(
      "return {readyState: document.readyState, app: typeof App,"
      " root: document.documentElement.className};");
}

WebDriverReply AppRun::session_request(const std::string& method, const std::string& path,
                                       const json& body) {
  return driver_.request(method, "/session/" + id_ + path, body);
}

std::string AppRun::settled(const std::string& script, std::string& found) {
  const std::string box =
      "var e = (function () { " + script +
      " })(); if (!e || e.offsetParent === null) return null;"
      " var r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height];";
  json last;
  // Samples the box every 150 ms for up to 10 s and stops once two samples in a row are the same
  // array; if time runs out while it still moves, the last box counts anyway.
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(150ms)) {
    json now = run(box);
    if (now.is_array() && now == last) break;
    last = now;
  }
  if (!last.is_array()) return "not shown: " + script;
  // The script runs again to fetch the element reference that the click or typing needs.
  found = element(script);
  return found.empty() ? "no element for: " + script : "";
}

}  // namespace tenvar::e2e
