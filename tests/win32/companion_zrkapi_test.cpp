// proxy-client.exe -zrkapi under Wine: the request goes through WinHTTP to a
// plain HTTP server of the test's own on 127.0.0.1.

#include <winsock2.h>

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "commands/base64.hpp"
#include "win_support.hpp"

namespace tenvar::win32_testing {
namespace {

using asio::ip::tcp;

struct Seen {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// One request per connection; answers by path, remembers the last request.
class HttpOrigin {
 public:
  HttpOrigin() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket peer(io_);
        std::error_code ec;
        acceptor_.accept(peer, ec);
        if (ec || stopping_) return;
        serve(peer);
      }
    });
  }
  ~HttpOrigin() {
    stopping_ = true;
    asio::io_context io;
    tcp::socket wake(io);
    std::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  [[nodiscard]] std::string origin() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  Seen last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void serve(tcp::socket& peer) {
    std::error_code ec;
    asio::streambuf in;
    std::size_t head = asio::read_until(peer, in, "\r\n\r\n", ec);
    if (ec) return;
    std::string text(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    Seen seen;
    std::istringstream lines(text.substr(0, head));
    std::string line;
    std::getline(lines, line);
    std::istringstream request_line(line);
    request_line >> seen.method >> seen.target;
    while (std::getline(lines, line) && line != "\r") {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      seen.headers[name] = value;
    }
    std::size_t length =
        seen.headers.count("content-length") != 0 ? std::stoul(seen.headers["content-length"]) : 0;
    seen.body = text.substr(head);
    if (seen.body.size() < length) {
      std::string more(length - seen.body.size(), '\0');
      asio::read(peer, asio::buffer(more), ec);
      seen.body += more;
    }
    std::string status = "200 OK", body, extra;
    const std::string path = seen.target.substr(0, seen.target.find('?'));
    if (path == "/hello") {
      body = "привет";
    } else if (path == "/echo") {
      status = "201 Created";
      body = seen.headers["x-token"] + "|" + seen.body;
    } else if (path == "/moved") {
      status = "302 Found";
      extra = "Location: /hello\r\n";
      body = "moved";
    } else {
      status = "404 Not Found";
      body = "{\"error\":\"nope\"}";
    }
    {
      std::lock_guard lock(mutex_);
      last_ = seen;
    }
    std::string answer =
        "HTTP/1.1 " + status +
        "\r\nContent-Length: " + std::to_string(seen.method == "HEAD" ? 0 : body.size()) +
        "\r\nConnection: close\r\n" + extra + "\r\n" + (seen.method == "HEAD" ? "" : body);
    asio::write(peer, asio::buffer(answer), ec);
    peer.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  Seen last_;
  std::thread thread_;
};

struct Answer {
  std::int32_t exit = -1;
  nlohmann::json raw;
  std::string out;
};

Answer zrkapi(const nlohmann::json& request) {
  platform::SpawnOptions options;
  options.program = beside_test(L"proxy-client.exe");
  options.args = {"-zrkapi", commands::base64_encode(request.dump())};
  options.out = platform::ToPipe{};
  options.err = platform::ToPipe{};
  options.in = platform::Input::empty;
  auto child = platform::spawn(std::move(options));
  if (!child) return {};
  auto captured = child->wait_with_output();
  if (!captured) return {};
  Answer answer{captured->status, nullptr, captured->out};
  auto at = captured->out.rfind("<<<ZRKAPI>>>");
  if (at != std::string::npos)
    answer.raw = nlohmann::json::parse(captured->out.substr(at + 12), nullptr, false);
  return answer;
}

TEST(CompanionZrkapi, PerformsTheRequestThroughWinHttpAndPrintsRaw) {
  HttpOrigin http;
  const std::string origin = http.origin();
  struct Case {
    const char* name;
    nlohmann::json request;
    int status;
    std::string body;
    bool has_error;
  };
  const Case cases[] = {
      {"GET", {{"method", "GET"}, {"url", origin + "/hello"}}, 200, "привет", false},
      {"POST with a header and a body",
       {{"body", "{\"a\":1}"},
        {"headers", {{"X-Token", "t1"}}},
        {"method", "POST"},
        {"url", origin + "/echo?x=1"}},
       201,
       "t1|{\"a\":1}",
       false},
      {"error status is an answer",
       {{"method", "GET"}, {"url", origin + "/missing"}},
       404,
       "{\"error\":\"nope\"}",
       false},
      {"a redirect is answered, not followed",
       {{"method", "GET"}, {"url", origin + "/moved"}},
       302,
       "moved",
       false},
      {"HEAD has no body", {{"method", "HEAD"}, {"url", origin + "/hello"}}, 200, "", false},
      {"unreachable", {{"method", "GET"}, {"url", "http://127.0.0.1:1/"}}, 0, "", true},
      {"scheme other than HTTP",
       {{"method", "GET"}, {"url", "file:///c:/windows/win.ini"}},
       0,
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = zrkapi(c.request);
    EXPECT_EQ(answer.exit, 0);
    ASSERT_TRUE(answer.raw.is_object()) << answer.out;
    EXPECT_EQ(answer.raw["status"], c.status);
    EXPECT_EQ(answer.raw["body"], c.body);
    EXPECT_EQ(!answer.raw["error"].get<std::string>().empty(), c.has_error) << answer.raw.dump();
  }
}

TEST(CompanionZrkapi, SendsTheMethodTargetHeadersAndBodyAsGiven) {
  HttpOrigin http;
  Answer answer = zrkapi({{"body", "payload"},
                          {"headers", {{"X-Token", "t1"}, {"Content-Type", "application/json"}}},
                          {"method", "PUT"},
                          {"url", http.origin() + "/echo?q=%20a"}});
  ASSERT_TRUE(answer.raw.is_object()) << answer.out;
  EXPECT_EQ(answer.raw["status"], 201);
  Seen seen = http.last();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/echo?q=%20a");
  EXPECT_EQ(seen.headers["x-token"], "t1");
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  EXPECT_EQ(seen.body, "payload");
}

}  // namespace
}  // namespace tenvar::win32_testing
