// proxy-client.exe -zrkapi against a local HTTP server: the marker, one Raw
// object, exit code 0 whenever an answer was printed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "commands/zrk_api_request.hpp"
#include "companion_support.hpp"
#include "subscription_route.hpp"
#include "tenvar/build_settings.hpp"
#include "zrkapi_request.hpp"

extern char** environ;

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
        {"config", ""},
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

// A config that is not a subscription this client can use (the engine's JSON
// configuration, text, a subscription of other ciphers) is answered with an
// error: the request never goes out directly instead.
TEST(Zrkapi, AConfigItCannotUseAnswersAnErrorAndSendsNothing) {
  std::atomic<int> reached{0};
  LocalHttpServer http;
  http.routes().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.set_content("direct", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.start();
  const std::pair<const char*, std::string> configs[] = {
      {"Base64 of an empty JSON object", "e30="},
      {"Base64 of an engine configuration",
       base64(R"({"outbounds":[{"protocol":"vless","settings":{}}]})")},
      {"plain text", "not a subscription"},
      {"a subscription of another cipher",
       base64("ss://" + base64("aes-256-gcm:pw") + "@127.0.0.1:" + std::to_string(http.port()))},
  };
  for (const auto& [name, config] : configs) {
    SCOPED_TRACE(name);
    Answer answer = zrkapi(
        request({{"config", config},
                 {"method", "GET"},
                 {"url", "http://127.0.0.1:" + std::to_string(http.port()) + "/api/zrk/key"}}));
    EXPECT_EQ(answer.exit, 0);
    ASSERT_TRUE(answer.raw.is_object()) << answer.out;
    EXPECT_EQ(answer.raw["status"], 0);
    EXPECT_EQ(answer.raw["body"], "");
    EXPECT_NE(
        answer.raw["error"].get<std::string>().find("config is not a usable ss:// subscription"),
        std::string::npos)
        << answer.raw.dump();
  }
  EXPECT_EQ(reached.load(), 0) << "a request reached the origin directly";
}

// The shipped placeholder has the form the client reads: a subscription whose
// servers stand at documentation addresses.
TEST(Zrkapi, TheBootstrapSettingIsASubscription) {
  auto servers = companion::subscription_servers(settings::k_zrk_bootstrap_config);
  ASSERT_TRUE(servers) << servers.error();
  ASSERT_FALSE(servers->empty());
  for (const auto& server : *servers) {
    SCOPED_TRACE(server.host);
    const bool documentation = server.host.starts_with("192.0.2.") ||
                               server.host.starts_with("198.51.100.") ||
                               server.host.starts_with("203.0.113.");
    EXPECT_TRUE(documentation);
  }
}

// The answer is written in pieces: a body far longer than one piece, with
// multi-byte characters across every cut, reads as the whole body would.
TEST(Zrkapi, AnAnswerWrittenInPiecesIsTheWholeAnswer) {
  std::string body;
  while (body.size() < 300 * 1024) body += "ж€😀<a\"\n";
  body.insert(70'000, "\xff\xfe");
  const companion::RawAnswer answer{200, body, "e<"};
  std::string whole = nlohmann::ordered_json{{"status", 200}, {"body", body}, {"error", "e<"}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string expected = "<<<ZRKAPI>>>";
  for (char c : whole) expected += c == '<' ? std::string("\\u003c") : std::string(1, c);
  EXPECT_TRUE(companion::format_raw_answer(answer) == expected);
}

// Serves `size` bytes of a lower-case pattern at /big, generated as sent (the
// test never holds them), with a Content-Length or chunked.
void serve_generated(LocalHttpServer& http, std::size_t size, bool declared) {
  http.routes().Get("/big", [size, declared](const httplib::Request&, httplib::Response& res) {
    static const std::string pattern = [] {
      std::string text(64 * 1024, '\0');
      for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
      return text;
    }();
    // Byte i of the body is 'a' + i % 26: any offset starts inside the pattern.
    auto piece = [size](std::size_t offset, httplib::DataSink& sink) {
      std::size_t n = std::min(pattern.size() - 26, size - offset);
      return sink.write(pattern.data() + offset % 26, n);
    };
    if (declared) {
      res.set_content_provider(size, "application/octet-stream",
                               [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return piece(offset, sink);
                               });
    } else {
      auto sent = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider("application/octet-stream",
                                       [piece, sent, size](std::size_t, httplib::DataSink& sink) {
                                         if (*sent == size) {
                                           sink.done();
                                           return true;
                                         }
                                         std::size_t before = *sent;
                                         *sent = std::min(size, before + pattern.size() - 26);
                                         return piece(before, sink);
                                       });
    }
  });
  http.start();
}

struct Measured {
  int status = -1;
  std::string out;
  long peak_rss_kib = 0;
};

// Runs proxy-client.exe -zrkapi with its output in a file and reaps it with
// wait4, for that one child's peak resident size.
Measured zrkapi_measured(const std::string& argument) {
  Measured measured;
  std::FILE* out = std::tmpfile();
  if (out == nullptr) return measured;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = PROXY_CLIENT_PATH, option = "-zrkapi", request_text = argument;
  char* argv[] = {program.data(), option.data(), request_text.data(), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
      measured.status = WEXITSTATUS(status);
      measured.peak_rss_kib = usage.ru_maxrss;
    }
    std::rewind(out);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
      measured.out.append(buffer, n);
  }
  std::fclose(out);
  return measured;
}

// An origin that sends eight times the cap gets an error answer, and the
// client stops reading at the cap instead of holding the answer.
TEST(Zrkapi, AnAnswerPastTheCapIsRefusedInBoundedMemory) {
  constexpr std::size_t k_sent = 8 * companion::k_max_answer_body;
  constexpr long k_bound_kib = 128 * 1024;  // far below the 256 MiB sent
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "Content-Length" : "chunked");
    LocalHttpServer http;
    serve_generated(http, k_sent, declared);
    Measured run = zrkapi_measured(request(
        {{"method", "GET"}, {"url", "http://127.0.0.1:" + std::to_string(http.port()) + "/big"}}));
    EXPECT_EQ(run.status, 0);
    auto at = run.out.rfind("<<<ZRKAPI>>>");
    ASSERT_NE(at, std::string::npos) << run.out.substr(0, 200);
    auto raw = nlohmann::json::parse(run.out.substr(at + 12), nullptr, false);
    ASSERT_TRUE(raw.is_object()) << run.out.substr(0, 200);
    EXPECT_EQ(raw["status"], 0);
    EXPECT_EQ(raw["body"].get<std::string>().size(), 0u);
    EXPECT_EQ(raw["error"], "answer larger than 32 MiB");
    EXPECT_GT(run.peak_rss_kib, 0);
    EXPECT_LT(run.peak_rss_kib, k_bound_kib) << "peak resident KiB of the child";
  }
}

TEST(Zrkapi, AnAnswerJustUnderTheCapStillArrives) {
  constexpr std::size_t k_size = companion::k_max_answer_body - 4096;
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "Content-Length" : "chunked");
    LocalHttpServer http;
    serve_generated(http, k_size, declared);
    Answer answer = zrkapi(request(
        {{"method", "GET"}, {"url", "http://127.0.0.1:" + std::to_string(http.port()) + "/big"}}));
    EXPECT_EQ(answer.exit, 0);
    // The application's own reader takes it: the output stays within its limit too.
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

}  // namespace
}  // namespace tenvar::testing
