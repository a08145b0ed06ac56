// proxy-client.exe -zrkapi against a local HTTP server: the marker, one Raw
// object, exit code 0 whenever an answer was printed.

#include <gtest/gtest.h>

#include <mutex>

#include <iterator>

#include <fstream>

#include <condition_variable>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "commands/zrk_api_request.hpp"
#include "companion_support.hpp"

namespace tenvar::testing {
namespace {

struct Answer {
  std::int32_t exit = -1;
  std::string out;
  nlohmann::ordered_json raw;
};

Answer zrkapi(const std::string& argument) {
  auto captured = run_captured(PROXY_CLIENT_PATH, {"-zrkapi", argument});
  if (!captured) return {};
  Answer answer{captured->status, captured->out, nullptr};
  auto at = captured->out.rfind("<<<ZRKAPI>>>");
  if (at != std::string::npos)
    answer.raw = nlohmann::ordered_json::parse(captured->out.substr(at + 12), nullptr, false);
  return answer;
}

std::string request(const nlohmann::json& object) { return base64(object.dump()); }

TEST(Zrkapi, PerformsTheRequestDirectlyAndPrintsRaw) {
  LocalHttpServer http;
  http.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("привет", "text/plain");
  });
  http.routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.get_header_value("X-Token") + "|" + req.body, "text/plain");
  });
  http.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("{\"error\":\"nope\"}", "application/json");
  });
  http.start();
  std::string origin = "http://127.0.0.1:" + std::to_string(http.port());
  ClosedPort refusing;
  const std::uint16_t closed = refusing.port();

  struct Case {
    const char* name;
    nlohmann::json request;
    int status;
    std::string body;
    bool has_error;
  };
  const Case cases[] = {
      {"GET",
       {{"body", ""},
        {"config", ""},
        {"headers", nlohmann::json::object()},
        {"method", "GET"},
        {"url", origin + "/hello"}},
       200,
       "привет",
       false},
      {"POST with headers",
       {{"body", "{\"a\":1}"},
        {"config", "e30="},
        {"headers", {{"X-Token", "t1"}}},
        {"method", "POST"},
        {"url", origin + "/echo"}},
       201,
       "t1|{\"a\":1}",
       false},
      {"error status is an answer",
       {{"method", "GET"}, {"url", origin + "/missing"}},
       404,
       "{\"error\":\"nope\"}",
       false},
      {"unreachable",
       {{"method", "GET"}, {"url", "http://127.0.0.1:" + std::to_string(closed) + "/"}},
       0,
       "",
       true},
      {"scheme other than HTTP", {{"method", "GET"}, {"url", "file:///etc/passwd"}}, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = zrkapi(request(c.request));
    EXPECT_EQ(answer.exit, 0);
    ASSERT_TRUE(answer.raw.is_object()) << answer.out;
    EXPECT_EQ(answer.raw["status"], c.status);
    EXPECT_EQ(answer.raw["body"], c.body);
    EXPECT_EQ(!answer.raw["error"].get<std::string>().empty(), c.has_error) << answer.raw.dump();
  }
}

TEST(Zrkapi, MalformedRequestsGetAnErrorAnswer) {
  const std::pair<const char*, std::string> cases[] = {
      {"not Base64", "@@@@"},
      {"Base64 of text", base64("hello")},
      {"JSON without url", request({{"method", "GET"}})},
      {"header with a line break",
       request(
           {{"method", "GET"}, {"url", "http://127.0.0.1:1/"}, {"headers", {{"A", "b\nC: d"}}}})},
      {"empty", ""},
  };
  for (const auto& [name, argument] : cases) {
    SCOPED_TRACE(name);
    Answer answer = zrkapi(argument);
    EXPECT_EQ(answer.exit, 0);
    ASSERT_TRUE(answer.raw.is_object()) << answer.out;
    EXPECT_EQ(answer.raw.dump().substr(0, 22), R"({"status":0,"body":"",)");
    EXPECT_FALSE(answer.raw["error"].get<std::string>().empty());
  }
}

// A body that itself holds the marker, as any service may send, reaches the
// application unchanged: the client escapes "<", so the last marker is its own.
TEST(Zrkapi, AMarkerInsideTheBodyNeverMisleadsTheReader) {
  const std::string body = "<<<ZRKAPI>>>{\"status\":1} and <b>markup</b> <<<ZRKAPI>>>";
  LocalHttpServer http;
  http.routes().Get("/tricky", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  http.start();
  Answer answer =
      zrkapi(request({{"body", ""},
                      {"config", ""},
                      {"headers", nlohmann::json::object()},
                      {"method", "GET"},
                      {"url", "http://127.0.0.1:" + std::to_string(http.port()) + "/tricky"}}));
  ASSERT_EQ(answer.exit, 0);
  EXPECT_EQ(answer.out.find("<<<ZRKAPI>>>"), answer.out.rfind("<<<ZRKAPI>>>"))
      << "only one marker in the output: " << answer.out;
  auto reply = commands::read_zrk_answer(answer.out);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, body);
}

// The request's tokens stay in the process list only for the moment it takes
// to read them: what /proc shows of a running request holds none of them.
TEST(Zrkapi, TheRequestLeavesTheCommandLineAsSoonAsItIsRead) {
  std::mutex mutex;
  std::condition_variable arrived;
  bool waiting = false;
  bool release = false;
  LocalHttpServer http;
  http.routes().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    waiting = true;
    arrived.notify_all();
    arrived.wait(lock, [&] { return release; });
    res.set_content("done", "text/plain");
  });
  http.start();
  const std::string token = "Bearer-secret-token-1234567890";
  const std::string argument =
      request({{"body", ""},
               {"config", ""},
               {"headers", {{"Authorization", token}}},
               {"method", "GET"},
               {"url", "http://127.0.0.1:" + std::to_string(http.port()) + "/slow"}});
  platform::SpawnOptions options;
  options.program = PROXY_CLIENT_PATH;
  options.args = {"-zrkapi", argument};
  options.out = platform::ToPipe{};
  options.err = platform::ToPipe{};
  options.in = platform::Input::empty;
  auto child = platform::spawn(std::move(options));
  ASSERT_TRUE(child) << child.error();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return waiting; }));
  }
  std::ifstream cmdline("/proc/" + std::to_string(child->pid()) + "/cmdline", std::ios::binary);
  std::string shown((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_NE(shown.find("-zrkapi"), std::string::npos) << "the option itself stays";
  EXPECT_EQ(shown.find(argument.substr(0, 16)), std::string::npos) << "the request is visible";
  {
    std::lock_guard lock(mutex);
    release = true;
    arrived.notify_all();
  }
  auto captured = child->wait_with_output();
  ASSERT_TRUE(captured) << captured.error();
  auto reply = commands::read_zrk_answer(captured->out);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "done");
}

}  // namespace
}  // namespace tenvar::testing
