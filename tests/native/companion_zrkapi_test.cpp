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
#include "support/zrkapi_cases.hpp"
#include "tenvar/build_settings.hpp"
#include "zrkapi_request.hpp"

extern char** environ;

namespace tenvar::testing {
namespace {

using Answer = ZrkapiAnswer;

Answer zrkapi(const std::string& argument) { return run_zrkapi(PROXY_CLIENT_PATH, argument); }

std::string request(const nlohmann::json& object) { return base64(object.dump()); }

TEST(Zrkapi, PerformsTheRequestDirectlyAndPrintsRaw) {
  expect_direct_requests_answered(PROXY_CLIENT_PATH, "file:///etc/passwd");
}

TEST(Zrkapi, SendsTheMethodTargetHeadersAndBodyAsGiven) {
  expect_the_request_sent_as_given(PROXY_CLIENT_PATH);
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
  auto child = platform::spawn(captured_options(PROXY_CLIENT_PATH, {"-zrkapi", argument}));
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

TEST(Zrkapi, AConfigItCannotUseAnswersAnErrorAndSendsNothing) {
  expect_unusable_configs_refused(PROXY_CLIENT_PATH);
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

// Runs proxy-client.exe -zrkapi with its output in a file and reaps it with
// wait4, for that one child's peak resident size.
ZrkapiMeasured zrkapi_measured(const std::string& argument) {
  ZrkapiMeasured measured;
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
      measured.answer.exit = WEXITSTATUS(status);
      measured.peak_bytes = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
    }
    std::rewind(out);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
      measured.answer.out.append(buffer, n);
    measured.answer.raw = raw_after_marker(measured.answer.out);
  }
  std::fclose(out);
  return measured;
}

// The origin here is cpp-httplib's: with the shared Asio origin the client's
// chunked peak passes the bound under the address sanitizer, whose quarantine
// keeps what the client freed.
TEST(Zrkapi, AnAnswerPastTheCapIsRefusedInBoundedMemory) {
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "Content-Length" : "chunked");
    LocalHttpServer http;
    serve_generated(http, k_past_the_cap, declared);
    expect_refused_past_the_cap_in_bounded_memory(zrkapi_measured(request(
        {{"method", "GET"}, {"url", "http://127.0.0.1:" + std::to_string(http.port()) + "/big"}})));
  }
}

TEST(Zrkapi, AnAnswerJustUnderTheCapStillArrives) {
  expect_an_answer_just_under_the_cap_to_arrive(PROXY_CLIENT_PATH);
}

TEST(Zrkapi, TheClientAndTheCommandCountOneLimitOnTheBody) {
  expect_one_body_limit_on_both_sides(PROXY_CLIENT_PATH);
}

}  // namespace
}  // namespace tenvar::testing
