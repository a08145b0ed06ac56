#include "webdriver_client.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tenvar::e2e {

using namespace std::chrono_literals;
using nlohmann::json;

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
  client.set_read_timeout(60, 0);
  httplib::Result result = method == "GET" ? client.Get(path)
                           : method == "DELETE"
                               ? client.Delete(path)
                               : client.Post(path, body.dump(), "application/json");
  WebDriverReply reply;
  if (!result) return reply;
  reply.status = result->status;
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
  // The W3C name of the key that holds an element reference.
  static constexpr const char* k_element = "element-6066-11e4-a52e-4f735466cecf";
  WebDriverReply reply = request("POST", "/session/" + session + "/elements",
                                 json{{"using", "css selector"}, {"value", selector}});
  std::vector<std::string> elements;
  if (reply.status != 200 || !reply.value.is_array()) return elements;
  for (const json& element : reply.value)
    if (element.contains(k_element)) elements.push_back(element[k_element].get<std::string>());
  return elements;
}

WebDriverReply WebDriver::click(const std::string& session, const std::string& element) {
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

}  // namespace tenvar::e2e
