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

}  // namespace tenvar::e2e
