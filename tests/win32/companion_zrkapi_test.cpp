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

#include "../native/support/zrkapi_cases.hpp"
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

using testing::HttpOrigin;
using Seen = testing::SeenRequest;
using Answer = testing::ZrkapiAnswer;

std::filesystem::path proxy_client() { return beside_test(L"proxy-client.exe"); }

Answer zrkapi(const nlohmann::json& request) {
  return testing::run_zrkapi(proxy_client(), testing::zrkapi_argument(request));
}

TEST(CompanionZrkapi, PerformsTheRequestThroughWinHttpAndPrintsRaw) {
  testing::expect_direct_requests_answered(proxy_client(), "file:///c:/windows/win.ini");
}

TEST(CompanionZrkapi, SendsTheMethodTargetHeadersAndBodyAsGiven) {
  testing::expect_the_request_sent_as_given(proxy_client());
}

// As zrkapi(), with the child's peak working set: its high-water mark, read
// while it runs (Wine reports none once it has ended) and once more after.
testing::ZrkapiMeasured zrkapi_measured(const std::string& argument) {
  testing::ZrkapiMeasured measured;
  // A run that never gave an answer says why in its output, which a failure shows.
  auto child = platform::spawn(testing::captured_options(proxy_client(), {"-zrkapi", argument}));
  if (!child) {
    measured.answer.out = "the start failed: " + child.error();
    return measured;
  }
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
  if (!captured) {
    measured.answer.out = "the wait failed: " + captured.error();
    return measured;
  }
  measured.answer = {captured->status, captured->out, testing::raw_after_marker(captured->out)};
  if (!measured.answer.raw.is_object()) measured.answer.out += "\nstandard error: " + captured->err;
  return measured;
}

// WinHTTP's reading stops at the cap instead of holding the answer; the peak
// is the child's working set.
TEST(CompanionZrkapi, AnAnswerPastTheCapIsRefusedInBoundedMemory) {
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "Content-Length" : "chunked");
    testing::GeneratedOrigin origin(testing::k_past_the_cap, declared);
    testing::expect_refused_past_the_cap_in_bounded_memory(
        zrkapi_measured(testing::zrkapi_argument({{"method", "GET"}, {"url", origin.url()}})));
  }
}

TEST(CompanionZrkapi, AnAnswerJustUnderTheCapStillArrives) {
  testing::expect_an_answer_just_under_the_cap_to_arrive(proxy_client());
}

TEST(CompanionZrkapi, TheClientAndTheCommandCountOneLimitOnTheBody) {
  testing::expect_one_body_limit_on_both_sides(proxy_client());
}

TEST(CompanionZrkapi, AConfigItCannotUseAnswersAnErrorAndSendsNothing) {
  testing::expect_unusable_configs_refused(proxy_client());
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
  testing::expect_requests_carried_through_the_subscription(
      proxy_client(), subscription(ss_port_), [&](std::uint16_t port) { return tunnelled(port); });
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
  testing::RefusingPort refusing;
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    const std::string url =
        std::string(scheme) + "://localhost:" + std::to_string(http.port()) + "/hello";
    Answer answer = zrkapi({{"config", subscription(std::to_string(refusing.port()))},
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
  const companion::SocksLogin login{"zrkapi", "the request's own"};
  options.login = login;
  auto front = companion::SocksFront::listen(io, std::move(options));
  ASSERT_TRUE(front) << front.error();
  auto bridge = companion::HttpProxyBridge::listen(
      io, (*front)->port(), login, {"localhost", http.port()}, std::chrono::seconds(10));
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
