// proxy-client.exe -zrkapi under Wine: the request goes through WinHTTP to a
// plain HTTP server of the test's own on 127.0.0.1, directly or, with a
// subscription as `config`, through Debian's ss-server, which with-ss-server
// starts on loopback (TENVAR_SS_PORT, TENVAR_SS_PASSWORD, TENVAR_SS_LOG).

#include <winsock2.h>

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <psapi.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "commands/base64.hpp"
#include "commands/zrk_api_request.hpp"
#include "http_proxy_bridge.hpp"
#include "socks_front.hpp"
#include "socks_support.hpp"
#include "subscription_route.hpp"
#include "win_support.hpp"
#include "zrkapi_request.hpp"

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
  HttpOrigin() : listener_([this](tcp::socket peer) { serve(peer); }) {}
  [[nodiscard]] std::uint16_t port() const { return listener_.port(); }
  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  Seen last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::size_t served() {
    std::lock_guard lock(mutex_);
    return served_;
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
      ++served_;
    }
    std::string answer =
        "HTTP/1.1 " + status +
        "\r\nContent-Length: " + std::to_string(seen.method == "HEAD" ? 0 : body.size()) +
        "\r\nConnection: close\r\n" + extra + "\r\n" + (seen.method == "HEAD" ? "" : body);
    asio::write(peer, asio::buffer(answer), ec);
    peer.shutdown(tcp::socket::shutdown_send, ec);
  }

  std::mutex mutex_;
  Seen last_;
  std::size_t served_ = 0;
  LoopbackListener listener_;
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

// Serves `size` bytes whose byte i is 'a' + i % 26, generated as sent (the
// test never holds them), with a Content-Length or chunked, to every
// connection until it has all or the client leaves.
class GeneratedOrigin {
 public:
  GeneratedOrigin(std::size_t size, bool declared)
      : size_(size), declared_(declared), listener_([this](tcp::socket peer) { serve(peer); }) {}
  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/big";
  }

 private:
  void serve(tcp::socket& peer) {
    static const std::string pattern = [] {
      std::string text(64 * 1024, '\0');
      for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
      return text;
    }();
    std::error_code ec;
    asio::streambuf in;
    asio::read_until(peer, in, "\r\n\r\n", ec);
    if (ec) return;
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    head += declared_ ? "Content-Length: " + std::to_string(size_) + "\r\n\r\n"
                      : std::string("Transfer-Encoding: chunked\r\n\r\n");
    asio::write(peer, asio::buffer(head), ec);
    for (std::size_t sent = 0; !ec && sent < size_;) {
      std::size_t n = std::min(pattern.size() - 26, size_ - sent);
      std::string_view piece(pattern.data() + sent % 26, n);
      if (declared_) {
        asio::write(peer, asio::buffer(piece), ec);
      } else {
        char size_line[24];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        std::array<asio::const_buffer, 3> chunk{asio::buffer(size_line, std::strlen(size_line)),
                                                asio::buffer(piece), asio::buffer("\r\n", 2)};
        asio::write(peer, chunk, ec);
      }
      sent += n;
    }
    if (!ec && !declared_) asio::write(peer, asio::buffer("0\r\n\r\n", 5), ec);
    peer.shutdown(tcp::socket::shutdown_send, ec);
  }

  std::size_t size_;
  bool declared_;
  LoopbackListener listener_;
};

struct Measured {
  Answer answer;
  std::size_t peak_bytes = 0;  // the child's peak working set
};

// As zrkapi(), with the child's peak working set: its high-water mark, read
// while it runs (Wine reports none once it has ended) and once more after.
Measured zrkapi_measured(const nlohmann::json& request) {
  Measured measured;
  platform::SpawnOptions options;
  options.program = beside_test(L"proxy-client.exe");
  options.args = {"-zrkapi", commands::base64_encode(request.dump())};
  options.out = platform::ToPipe{};
  options.err = platform::ToPipe{};
  options.in = platform::Input::empty;
  auto child = platform::spawn(std::move(options));
  if (!child) return measured;
  HANDLE process =
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, child->pid());
  auto sample = [&] {
    PROCESS_MEMORY_COUNTERS counters{};
    if (process != nullptr && ::GetProcessMemoryInfo(process, &counters, sizeof counters))
      measured.peak_bytes = std::max(measured.peak_bytes, counters.PeakWorkingSetSize);
  };
  std::thread sampler([&] {
    while (process != nullptr && ::WaitForSingleObject(process, 5) == WAIT_TIMEOUT) sample();
  });
  auto captured = child->wait_with_output();
  sampler.join();
  sample();
  if (process != nullptr) ::CloseHandle(process);
  if (!captured) return measured;
  measured.answer = {captured->status, nullptr, captured->out};
  auto at = captured->out.rfind("<<<ZRKAPI>>>");
  if (at != std::string::npos)
    measured.answer.raw = nlohmann::json::parse(captured->out.substr(at + 12), nullptr, false);
  return measured;
}

// An origin that sends eight times the cap gets an error answer: WinHTTP's
// reading stops at the cap instead of holding the answer.
TEST(CompanionZrkapi, AnAnswerPastTheCapIsRefusedInBoundedMemory) {
  constexpr std::size_t k_sent = 8 * companion::k_max_answer_body;
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "Content-Length" : "chunked");
    GeneratedOrigin origin(k_sent, declared);
    Measured run = zrkapi_measured({{"method", "GET"}, {"url", origin.url()}});
    EXPECT_EQ(run.answer.exit, 0);
    ASSERT_TRUE(run.answer.raw.is_object()) << run.answer.out.substr(0, 200);
    EXPECT_EQ(run.answer.raw["status"], 0);
    EXPECT_EQ(run.answer.raw["body"].get<std::string>().size(), 0u);
    EXPECT_EQ(run.answer.raw["error"], "answer larger than 32 MiB");
    EXPECT_GT(run.peak_bytes, 0u) << "no peak working set reported for the child";
    EXPECT_LT(run.peak_bytes, 128 * k_mib) << "far below the 256 MiB sent";
  }
}

TEST(CompanionZrkapi, AnAnswerJustUnderTheCapStillArrives) {
  constexpr std::size_t k_size = companion::k_max_answer_body - 4096;
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "Content-Length" : "chunked");
    GeneratedOrigin origin(k_size, declared);
    Answer answer = zrkapi({{"method", "GET"}, {"url", origin.url()}});
    EXPECT_EQ(answer.exit, 0);
    auto reply = commands::read_zrk_answer(answer.out);
    ASSERT_TRUE(reply) << reply.error().substr(0, 200);
    EXPECT_EQ(reply->status, 200);
    ASSERT_EQ(reply->body.size(), k_size);
    bool pattern = true;
    for (std::size_t i = 0; i < k_size && pattern; ++i)
      pattern = reply->body[i] == static_cast<char>('a' + i % 26);
    EXPECT_TRUE(pattern) << "the body came through unchanged";
  }
}

// A config that is no usable subscription is answered with an error and sent
// nowhere: never directly instead.
TEST(CompanionZrkapi, AConfigItCannotUseAnswersAnErrorAndSendsNothing) {
  HttpOrigin http;
  for (const std::string& config :
       {std::string("e30="), commands::base64_encode(R"({"outbounds":[]})"),
        std::string("not a subscription")}) {
    SCOPED_TRACE(config);
    Answer answer =
        zrkapi({{"config", config}, {"method", "GET"}, {"url", http.origin() + "/hello"}});
    EXPECT_EQ(answer.exit, 0);
    ASSERT_TRUE(answer.raw.is_object()) << answer.out;
    EXPECT_EQ(answer.raw["status"], 0);
    EXPECT_EQ(answer.raw["body"], "");
    EXPECT_NE(
        answer.raw["error"].get<std::string>().find("config is not a usable ss:// subscription"),
        std::string::npos)
        << answer.raw.dump();
  }
  EXPECT_EQ(http.served(), 0u);
}

// Takes connections and keeps the first bytes of the first one, then closes
// it: what a TLS client sends first is its handshake record.
class FirstBytesOrigin {
 public:
  FirstBytesOrigin()
      : listener_([this](tcp::socket peer) {
          std::array<std::uint8_t, 3> head{};
          std::error_code ec;
          asio::read(peer, asio::buffer(head), ec);
          std::lock_guard lock(mutex_);
          if (!ec && first_.empty()) first_.assign(head.begin(), head.end());
        }) {}
  [[nodiscard]] std::uint16_t port() const { return listener_.port(); }
  std::vector<std::uint8_t> first() {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t> first_;
  LoopbackListener listener_;
};

class CompanionZrkapiPartner : public ::testing::Test {
 protected:
  void SetUp() override {
    ss_port_ = environment("TENVAR_SS_PORT");
    password_ = environment("TENVAR_SS_PASSWORD");
    ss_log_ = environment("TENVAR_SS_LOG");
    ASSERT_FALSE(ss_port_.empty() || password_.empty() || ss_log_.empty())
        << "run through tests/win32/with-ss-server, which starts ss-server";
    // Wine starts its desktop process when a program first needs the window
    // system, and a desktop started by the child would inherit the child's
    // output pipes and hold them open after it ends; on Windows the desktop is
    // always there, so here too.
    (void)::GetDesktopWindow();
  }
  // The page sends the subscription as Base64.
  std::string subscription(const std::string& port) const {
    return commands::base64_encode("ss://chacha20-ietf-poly1305:" + password_ +
                                   "@127.0.0.1:" + port + "#local\n");
  }
  // Connections ss-server made to `port` by name. Its log is a file of the
  // host: Wine's drive Z: is the host's root.
  std::size_t tunnelled(std::uint16_t port) const {
    std::string log = read_file("Z:" + ss_log_);
    std::string needle = "connect to localhost:" + std::to_string(port);
    std::size_t count = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
      ++count;
    return count;
  }

  std::string ss_port_, password_, ss_log_;
};

TEST_F(CompanionZrkapiPartner, ASubscriptionInConfigTakesTheRequestThroughItsServer) {
  HttpOrigin http;
  const std::uint16_t port = http.port();
  const std::string origin = "http://localhost:" + std::to_string(port);
  struct Case {
    const char* name;
    nlohmann::json request;
    int status;
    std::string body;
    std::string target;
  };
  const Case cases[] = {
      {"GET", {{"method", "GET"}, {"url", origin + "/hello"}}, 200, "привет", "/hello"},
      {"POST with a header and a body",
       {{"body", "{\"a\":1}"},
        {"headers", {{"X-Token", "t1"}}},
        {"method", "POST"},
        {"url", origin + "/echo?x=1"}},
       201,
       "t1|{\"a\":1}",
       "/echo?x=1"},
      {"error status is an answer",
       {{"method", "GET"}, {"url", origin + "/missing"}},
       404,
       "{\"error\":\"nope\"}",
       "/missing"},
      {"HEAD has no body", {{"method", "HEAD"}, {"url", origin + "/hello"}}, 200, "", "/hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json request = c.request;
    request["config"] = subscription(ss_port_);
    const std::size_t before = tunnelled(port);
    Answer answer = zrkapi(request);
    EXPECT_EQ(answer.exit, 0);
    ASSERT_TRUE(answer.raw.is_object()) << answer.out;
    EXPECT_EQ(answer.raw["status"], c.status) << answer.raw.dump();
    EXPECT_EQ(answer.raw["body"], c.body);
    EXPECT_EQ(answer.raw["error"], "");
    EXPECT_EQ(tunnelled(port), before + 1) << "the request went through ss-server";
    // The origin gets an ordinary request: origin form, its own Host, no proxy headers.
    Seen seen = http.last();
    EXPECT_EQ(seen.method, request["method"]);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.headers["host"], "localhost:" + std::to_string(port));
    EXPECT_EQ(seen.headers.count("proxy-connection"), 0u);
  }
  EXPECT_EQ(http.served(), std::size(cases));
}

// https goes through a CONNECT tunnel: the origin, which speaks no TLS, gets
// the client's handshake record through ss-server, and the answer is an error.
TEST_F(CompanionZrkapiPartner, HttpsGoesThroughAConnectTunnel) {
  FirstBytesOrigin origin;
  Answer answer = zrkapi({{"config", subscription(ss_port_)},
                          {"method", "GET"},
                          {"url", "https://localhost:" + std::to_string(origin.port()) + "/"}});
  EXPECT_EQ(answer.exit, 0);
  ASSERT_TRUE(answer.raw.is_object()) << answer.out;
  EXPECT_EQ(answer.raw["status"], 0);
  EXPECT_NE(answer.raw["error"], "") << answer.raw.dump();
  EXPECT_EQ(tunnelled(origin.port()), 1u);
  // A TLS handshake record: content type 22, protocol version 3.x.
  const auto first = origin.first();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], 22);
  EXPECT_EQ(first[1], 3);
}

// A subscription whose only server refuses connections: an error answer, and
// nothing reaches the origin.
TEST_F(CompanionZrkapiPartner, AServerThatCannotBeReachedGivesAnErrorAnswer) {
  HttpOrigin http;
  asio::io_context io;
  tcp::acceptor refusing(io);  // bound, never listening: connections are refused
  refusing.open(tcp::v4());
  refusing.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    const std::string url =
        std::string(scheme) + "://localhost:" + std::to_string(http.port()) + "/hello";
    Answer answer =
        zrkapi({{"config", subscription(std::to_string(refusing.local_endpoint().port()))},
                {"method", "GET"},
                {"url", url}});
    EXPECT_EQ(answer.exit, 0);
    ASSERT_TRUE(answer.raw.is_object()) << answer.out;
    EXPECT_EQ(answer.raw["status"], 0);
    EXPECT_EQ(answer.raw["body"], "");
    EXPECT_NE(answer.raw["error"], "") << answer.raw.dump();
  }
  EXPECT_EQ(http.served(), 0u);
}

// Writes `bytes` to 127.0.0.1:`port` and reads until the far side ends.
std::string send_and_read(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  std::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return {};
  asio::write(socket, asio::buffer(bytes), ec);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

// The bridge of the partner road, in this process over a real front and
// ss-server: a local user who finds its port gets only the request's own target.
TEST_F(CompanionZrkapiPartner, TheBridgeRelaysOnlyToItsOwnTarget) {
  HttpOrigin http;
  const std::string port = std::to_string(http.port());
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  auto servers = companion::subscription_servers(subscription(ss_port_));
  ASSERT_TRUE(servers) << servers.error();
  companion::FrontOptions options;
  options.servers = std::move(*servers);
  options.connect_timeout = std::chrono::seconds(10);
  auto front = companion::SocksFront::listen(io, std::move(options));
  ASSERT_TRUE(front) << front.error();
  auto bridge = companion::HttpProxyBridge::listen(io, (*front)->port(), {"localhost", http.port()},
                                                   std::chrono::seconds(10));
  ASSERT_TRUE(bridge) << bridge.error();
  (*front)->start();
  (*bridge)->start();
  const std::uint16_t bridge_port = (*bridge)->port();

  // The loop runs on this thread, the clients on another, as proxy-client.exe
  // runs them: the front's thread-local buffers must not end with a thread
  // other than the main one in the mingw build.
  const std::string forbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::vector<std::string> refused;
  std::size_t served_after_refusals = 0;
  std::string connected, posted;
  std::thread clients([&] {
    refused.push_back(send_and_read(bridge_port, "CONNECT 127.0.0.1:22 HTTP/1.1\r\n\r\n"));
    refused.push_back(send_and_read(
        bridge_port, "CONNECT localhost:" + std::to_string(free_port()) + " HTTP/1.1\r\n\r\n"));
    refused.push_back(
        send_and_read(bridge_port, "GET http://127.0.0.1:" + port + "/hello HTTP/1.1\r\n\r\n"));
    served_after_refusals = http.served();
    connected = send_and_read(bridge_port, "CONNECT localhost:" + port +
                                               " HTTP/1.1\r\n\r\nGET /hello HTTP/1.1\r\n"
                                               "Host: localhost\r\n\r\n");
    posted = send_and_read(bridge_port, "POST http://localhost:" + port +
                                            "/echo HTTP/1.1\r\nConnection: X-Secret\r\n"
                                            "X-Secret: s\r\nX-Token: t1\r\n"
                                            "Content-Length: 2\r\n\r\nhi");
    asio::post(io, [&] {
      (*bridge)->stop();
      (*front)->stop();
      io.stop();
    });
  });
  io.run();
  clients.join();

  for (const std::string& answer : refused) EXPECT_EQ(answer, forbidden);
  EXPECT_EQ(served_after_refusals, 0u);
  EXPECT_TRUE(connected.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK"))
      << connected;
  EXPECT_TRUE(posted.starts_with("HTTP/1.1 201 ")) << posted;
  Seen seen = http.last();
  EXPECT_EQ(seen.headers.count("x-secret"), 0u) << "a header meant for this hop went on";
  EXPECT_EQ(seen.headers["x-token"], "t1");
  EXPECT_EQ(http.served(), 2u);
}

}  // namespace
}  // namespace tenvar::win32_testing
