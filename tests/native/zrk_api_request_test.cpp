/*
 * Tests base64_encode and the zrk API bridge, which turns a ZrkApiRequest into a sorted compact
 * JSON object, passes it base64-encoded to a proxy-client child, waits for that child in a job
 * handed to a caller-given spawner, and reads the answer from the child's output after the last
 * marker. The ZrkBridge fixture steers the child through TENVAR_FAKE_ZRK_* environment variables
 * and a temporary directory, and runs jobs on a shell::Runtime's blocking pool. Further tests
 * cover time and size limits, reaping of killed children, dispatch through app::dispatch_command
 * while requests wait, and a tunnel start running beside a request.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/base64.hpp"
#include "commands/proxy_config.hpp"
#include "commands/proxy_process.hpp"
#include "commands/zrk_api_request.hpp"
#include "main/dispatch_command.hpp"
#include "shell/runtime.hpp"
#include "support/base64_decode.hpp"
#include "support/process_probe.hpp"
#include "support/recording_analytics.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::commands {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using tenvar::testing::decode_base64;

// Accepts only the standard alphabet, at most two '=' at the end and a length divisible by four;
// for "Zg==" the body is 2 characters and the padding 2. For an empty or all-'=' text
// find_last_not_of gives npos, which plus one wraps to 0.
bool is_standard_base64(const std::string& text) {
  if (text.size() % 4 != 0) return false;
  std::size_t body = text.find_last_not_of('=') + 1;
  if (text.size() - body > 2) return false;
  for (std::size_t i = 0; i < body; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Reads the file as raw bytes; a file that does not exist yields an empty string, which the
// hung-child test checks to see whether a pid was written.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One input byte gives two padding characters, two give one, three give none; the "\xfb\xff" case
// checks that '+' and '/' are used, and the NUL case that zero bytes are encoded rather than
// ending the input.
TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xfb\xff", "+/8="},
               {std::string("\0\0\0", 3), "AAAA"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

TEST(Base64, LongInputIsOneUnpaddedRunUntilItsEnd) {
  // Longer than one encoder chunk, and not a multiple of three.
  std::string input(3 * 1024 * 1024 + 4, '\0');
  // The byte pattern varies across the whole input, so a wrong seam between encoder chunks shows
  // up in the decoded comparison.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 251);
  std::string encoded = base64_encode(input);
  // For 3 MiB + 4 = 3145732 bytes this is 3145734 / 3 * 4 = 4194312 characters, padding included.
  EXPECT_EQ(encoded.size(), (input.size() + 2) / 3 * 4);
  EXPECT_TRUE(is_standard_base64(encoded));
  // A line-broken encoding, with newlines every so many characters, fails here even though it
  // would decode to the same bytes.
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(decode_base64(encoded), input);
}

class ZrkBridge : public ::testing::Test {
 protected:
  // Clears every variable the tests set, so a value left by an earlier test or by the environment
  // cannot change what the child does.
  void SetUp() override {
    for (const char* name :
         {"TENVAR_FAKE_ZRK_STDOUT", "TENVAR_FAKE_ZRK_EXIT", "TENVAR_FAKE_ZRK_BYTES",
          "TENVAR_FAKE_ZRK_RECORD", "TENVAR_FAKE_ZRK_HANG", "TENVAR_FAKE_ZRK_HANG_CLOSED",
          "TENVAR_FAKE_ZRK_WAIT", "TENVAR_FAKE_ZRK_FILE"})
      ::unsetenv(name);
  }

  // Hands each job to runtime.spawn_blocking and passes the answer limit through; the default is
  // k_zrk_answer_limit.
  Result<ApiReply> call(const ZrkApiRequest& request,
                        std::chrono::milliseconds limit = k_zrk_answer_limit) {
    return zrk_api_request(
        request, [this](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); },
        limit);
  }
  // Sends a fixed GET after setting what the child prints and, if given, its exit code; the exit
  // variable is only ever set here, never cleared, so loops clear it themselves.
  Result<ApiReply> answer_to(const std::string& printed, const char* exit_code = nullptr) {
    ::setenv("TENVAR_FAKE_ZRK_STDOUT", printed.c_str(), 1);
    if (exit_code) ::setenv("TENVAR_FAKE_ZRK_EXIT", exit_code, 1);
    return call(ZrkApiRequest{"cfg", "GET", "https://api.example.com/v1/ping", {}, ""});
  }
  // The request object the child was handed, decoded.
  std::string recorded_request() {
    // The child writes the request it received to request.txt, and that text must be standard
    // base64 before it is decoded.
    std::string text = read(tmp.path() / "request.txt");
    EXPECT_TRUE(is_standard_base64(text)) << text;
    return decode_base64(text);
  }

  // Members are destroyed in reverse order, so runtime goes before the temporary directory its
  // jobs may touch.
  testing::ScopedTmpdir tmp;
  shell::Runtime runtime;
};

TEST_F(ZrkBridge, TheAnswerIsReadAfterTheLastMarker) {
  const std::string parse = "парсинг результата zrkapi: ";
  const std::string empty_input =
      "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
      "input; expected '[', '{', or a literal";
  // The cases fix these rules: with no marker the whole output is parsed; an error field fails the
  // call only when the status is 0 or absent, while a 502 with an error still returns its body;
  // the array form is [status, body, error] with at most three elements; a nonzero exit code does
  // not spoil a valid answer; keys other than status, body and error are skipped at any depth; a
  // repeated key or a null body is refused.
  const struct {
    const char* name;
    std::string printed;
    const char* exit_code;
    std::optional<std::uint16_t> status;  // nullopt: the call fails with `text`
    std::string text;                     // the body, or the error
  } cases[] = {
      {"text before the marker", "connecting...\n<<<ZRKAPI>>>{\"status\":200,\"body\":\"hi\"}\n",
       nullptr, 200, "hi"},
      {"two markers", "<<<ZRKAPI>>>{\"status\":500}\n<<<ZRKAPI>>>{\"status\":201,\"body\":\"b\"}",
       nullptr, 201, "b"},
      {"no marker, bare object", "{\"status\":204,\"body\":\"\"}", nullptr, 204, ""},
      {"ends with the marker", "{\"status\":200}<<<ZRKAPI>>>\n", nullptr, std::nullopt,
       parse + empty_input + " (out: )"},
      {"empty output", "", nullptr, std::nullopt, parse + empty_input + " (out: )"},
      {"status only", "<<<ZRKAPI>>>{\"status\":200}", nullptr, 200, ""},
      {"empty object", "<<<ZRKAPI>>>{}", nullptr, 0, ""},
      {"status 0 with an error",
       "<<<ZRKAPI>>>{\"status\":0,\"error\":\"нет связи\",\"body\":\"x\"}", nullptr, std::nullopt,
       "нет связи"},
      {"absent status with an error", "<<<ZRKAPI>>>{\"error\":\"boom\"}", nullptr, std::nullopt,
       "boom"},
      {"502 with an error",
       "<<<ZRKAPI>>>{\"status\":502,\"error\":\"bad gateway\",\"body\":\"up\"}", nullptr, 502,
       "up"},
      {"status 70000", "<<<ZRKAPI>>>{\"status\":70000}", nullptr, std::nullopt,
       parse + "invalid value: integer `70000`, expected u16 at line 1, column 15 (out: "
               "{\"status\":70000})"},
      {"negative status", "<<<ZRKAPI>>>{\"status\":-1}", nullptr, std::nullopt,
       parse + "invalid value: integer `-1`, expected u16 at line 1, column 12 (out: "
               "{\"status\":-1})"},
      {"fractional status", "<<<ZRKAPI>>>{\"status\":1.5}", nullptr, std::nullopt,
       parse + "invalid type: floating point `1.5`, expected u16 at line 1, column 13 (out: "
               "{\"status\":1.5})"},
      {"exit code 1 with a valid answer", "<<<ZRKAPI>>>{\"status\":200,\"body\":\"ok\"}", "1", 200,
       "ok"},
      {"status as text, on line 2", "<<<ZRKAPI>>>{\n  \"status\": \"200\"\n}", nullptr,
       std::nullopt,
       parse + "invalid type: string \"200\", expected u16 at line 2, column 17 (out: {\n  "
               "\"status\": \"200\"\n})"},
      {"null body", "{\"status\":200,\"body\":null}", nullptr, std::nullopt,
       parse + "invalid type: null, expected a string at line 1, column 25 (out: "
               "{\"status\":200,\"body\":null})"},
      {"repeated key", "{\"status\":200,\"status\":201}", nullptr, std::nullopt,
       parse + "duplicate field `status` at line 1, column 22 (out: "
               "{\"status\":200,\"status\":201})"},
      {"other keys skipped, however deep",
       "{\"extra\":{\"status\":\"x\",\"a\":[1,{\"body\":null}]},\"status\":200,\"body\":\"ok\"}",
       nullptr, 200, "ok"},
      {"array form", "<<<ZRKAPI>>>[200,\"b\"]", nullptr, 200, "b"},
      {"empty array", "<<<ZRKAPI>>>[]", nullptr, 0, ""},
      {"array with an error", "<<<ZRKAPI>>>[0,\"\",\"e\"]", nullptr, std::nullopt, "e"},
      {"array of four", "<<<ZRKAPI>>>[200,\"a\",\"\",1]", nullptr, std::nullopt,
       parse + "invalid length 4, expected fewer elements in array at line 1, column 14 (out: "
               "[200,\"a\",\"\",1])"},
      {"not an answer at all", "<<<ZRKAPI>>>\"hi\"", nullptr, std::nullopt,
       parse + "invalid type: string \"hi\", expected struct Raw at line 1, column 4 (out: "
               "\"hi\")"},
      {"Unicode white space trimmed", "<<<ZRKAPI>>>\xC2\xA0\n{\"status\":201}\xE3\x80\x80", nullptr,
       201, ""},
      {"broken UTF-8 replaced",
       "\xff<<<ZRKAPI>>>{\"status\":200,\"body\":\"a\xff"
       "b\"}",
       nullptr, 200,
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("TENVAR_FAKE_ZRK_EXIT");
    auto result = answer_to(c.printed, c.exit_code);
    if (c.status) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->status, *c.status);
      EXPECT_EQ(result->body, c.text);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.text);
    }
  }
}

TEST_F(ZrkBridge, TextAfterTheAnswerIsAParseFailure) {
  // Anything but white space after the JSON value is refused, and the error quotes the whole text
  // after the marker.
  auto result = answer_to("<<<ZRKAPI>>>{\"status\":200} extra");
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().starts_with("парсинг результата zrkapi: parse error at line 1, column"))
      << result.error();
  EXPECT_TRUE(result.error().ends_with(" (out: {\"status\":200} extra)")) << result.error();
}

TEST_F(ZrkBridge, TheRequestTravelsAsBase64OfTheSortedCompactObject) {
  ::setenv("TENVAR_FAKE_ZRK_RECORD", (tmp.path() / "request.txt").c_str(), 1);
  ::setenv("TENVAR_FAKE_ZRK_STDOUT", "<<<ZRKAPI>>>{\"status\":200}", 1);

  // The config string is passed through as given, neither decoded nor re-encoded.
  ASSERT_TRUE(call(ZrkApiRequest{"Y2ZnPQ==", "GET", "https://api.example.com/v1/ping", {}, ""}));
  EXPECT_EQ(recorded_request(), R"({"body":"","config":"Y2ZnPQ==","headers":{},"method":"GET",)"
                                R"("url":"https://api.example.com/v1/ping"})");

  // Absent (null) headers and body, as the dispatcher hands them over.
  auto nulls = zrk_api_request("c", "DELETE", "u", std::nullopt, std::nullopt,
                               [](std::function<void()> job) { std::thread(job).join(); });
  // This overload takes headers and body as optionals, and absent ones become an empty object and
  // an empty string; its spawner runs each job on a new thread and joins it at once, so the call
  // completes before it returns.
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(recorded_request(),
            R"({"body":"","config":"c","headers":{},"method":"DELETE","url":"u"})");

  ASSERT_TRUE(call(ZrkApiRequest{"c",
                                 "POST",
                                 "https://api.example.com/v1/тест",
                                 {{"x-b", "2"}, {"Accept", "*/*"}, {"X-A", "1"}},
                                 "тело \"q\" \\ /\n\t\x01"}));
  EXPECT_EQ(recorded_request(),
            "{\"body\":\"тело \\\"q\\\" \\\\ /\\n\\t\\u0001\",\"config\":\"c\","
            "\"headers\":{\"Accept\":\"*/*\",\"X-A\":\"1\",\"x-b\":\"2\"},\"method\":\"POST\","
            "\"url\":\"https://api.example.com/v1/тест\"}");
}

TEST_F(ZrkBridge, ConcurrentCallsEachGetTheirOwnAnswer) {
  // The child answers with the request it was given.
  ::setenv("TENVAR_FAKE_ZRK_STDOUT", "<<<ZRKAPI>>>{\"status\":200,\"body\":\"{request}\"}", 1);
  constexpr int k_calls = 8;
  // One slot per call, each written only by its own thread, so the vector needs no lock; the joins
  // order those writes before the reads.
  std::vector<std::optional<Result<ApiReply>>> results(k_calls);
  std::vector<std::thread> threads;
  for (int i = 0; i < k_calls; ++i) {
    threads.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)].emplace(
          call(ZrkApiRequest{"c", "GET", "https://api.example.com/" + std::to_string(i), {}, ""}));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < k_calls; ++i) {
    const auto& result = *results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(result) << result.error();
    // Each body is the base64 of the request that child received, so a url ending in its own i
    // shows no call got another's answer.
    auto request = nlohmann::json::parse(decode_base64(result->body));
    EXPECT_EQ(request["url"], "https://api.example.com/" + std::to_string(i));
  }
}

// The child also writes 8 MiB to each output; a reader that drained one pipe before the other
// would leave the child blocked on the full one and never see it end.
TEST_F(ZrkBridge, SeveralMegabytesOnBothOutputsDoNotHangTheCall) {
  ::setenv("TENVAR_FAKE_ZRK_BYTES", std::to_string(8 * 1024 * 1024).c_str(), 1);
  auto result = answer_to("\n<<<ZRKAPI>>>{\"status\":200,\"body\":\"big\"}");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "big");
}

// Each case makes the child hang and write its pid to a file; the call must fail with the timeout
// error, which gives whole seconds in seconds and 1500 ms in milliseconds.
TEST_F(ZrkBridge, AChildThatOutlivesTheLimitIsKilledAndReaped) {
  const struct {
    const char* name;
    std::chrono::milliseconds limit;
    const char* printed;
    const char* filler_bytes;
    bool close_outputs;
    std::string error;
  } cases[] = {
      {"silent", std::chrono::seconds(2), nullptr, nullptr, false,
       "ожидание proxy-client: нет ответа за 2 с"},
      // Only an ended child has answered: output alone does not count.
      {"answer printed, never exits", std::chrono::milliseconds(1500),
       "<<<ZRKAPI>>>{\"status\":200,\"body\":\"ok\"}", nullptr, false,
       "ожидание proxy-client: нет ответа за 1500 мс"},
      {"more output than a pipe holds", std::chrono::seconds(2), nullptr, "1048576", false,
       "ожидание proxy-client: нет ответа за 2 с"},
      {"outputs closed, still running", std::chrono::seconds(2), nullptr, nullptr, true,
       "ожидание proxy-client: нет ответа за 2 с"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = tmp.path() / "hung.pid";
    // Removed first so that a pid left by the previous case cannot be read.
    fs::remove(pid_file);
    ::setenv("TENVAR_FAKE_ZRK_HANG", pid_file.c_str(), 1);
    if (c.printed) ::setenv("TENVAR_FAKE_ZRK_STDOUT", c.printed, 1);
    if (c.filler_bytes) ::setenv("TENVAR_FAKE_ZRK_BYTES", c.filler_bytes, 1);
    if (c.close_outputs) ::setenv("TENVAR_FAKE_ZRK_HANG_CLOSED", "1", 1);

    auto result = call(ZrkApiRequest{"c", "GET", "u", {}, ""}, c.limit);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);

    // It did get to hang, and is gone now: not running, and no zombie of ours left.
    std::string pid_text = read(pid_file);
    ASSERT_FALSE(pid_text.empty());
    const pid_t pid = std::stoi(pid_text);
    // Signal 0 only checks that the process exists; ESRCH means it is gone.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // ECHILD means this process has no children at all, zombies included, so the bridge reaped
    // what it killed.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // The hang variable is left set, since every case overwrites it.
    for (const char* name :
         {"TENVAR_FAKE_ZRK_STDOUT", "TENVAR_FAKE_ZRK_BYTES", "TENVAR_FAKE_ZRK_HANG_CLOSED"})
      ::unsetenv(name);
  }
}

TEST_F(ZrkBridge, AJobThePoolNeverRunsAnswersJoin) {
  // The spawner discards the job, so the wait never runs; the call must still return, with an
  // error that begins "join: " and says more after it.
  auto result = zrk_api_request(ZrkApiRequest{"c", "GET", "u", {}, ""},
                                [](std::function<void()>) { /* dropped unrun */ });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("join: ")) << result.error();
  EXPECT_GT(result.error().size(), std::string("join: ").size());
}

// The pids of the children waiting on `file` once `count` of them wait.
std::vector<pid_t> waiting_children(const fs::path& file, std::size_t count) {
  std::vector<pid_t> pids;
  // eventually repeats this until it holds or gives up; the list is rebuilt from the start of the
  // file on each try, and may be shorter than count if it gives up, which is why callers check the
  // size.
  testing::eventually([&] {
    pids.clear();
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids.size() >= count;
  });
  return pids;
}

// An AppHandle with its own managed state and a runtime sized by the case, so the dispatcher can
// be tried with chosen pool sizes; a VpnManager is registered before any command is dispatched.
// runtime_ is declared last, so it is destroyed first while managed_ is still alive.
class DispatchApp final : public shell::AppHandle {
 public:
  DispatchApp(std::size_t task_workers, std::size_t blocking_workers)
      : runtime_(task_workers, blocking_workers) {
    managed_.manage(std::make_shared<vpn_manager::VpnManager>());
  }
  shell::Managed& managed() override { return managed_; }
  shell::Runtime& runtime() override { return runtime_; }

 private:
  shell::Managed managed_;
  shell::Runtime runtime_;
};

// Requests whose children take their time hold no task worker while they
// wait: with more requests in flight than the runtime has task workers, other
// commands are still answered. Requests beyond the blocking pool's threads
// wait their turn in its queue and are answered once earlier ones end.
TEST_F(ZrkBridge, WaitingRequestsLeaveTheTaskWorkersFree) {
  const struct {
    const char* name;
    std::size_t task_workers;
    std::size_t blocking_workers;
  } cases[] = {
      {"the application's sizes", shell::Runtime::default_task_workers(),
       shell::Runtime::k_blocking_threads},
      {"fewer task workers than blocking threads", 2, 8},
      {"more task workers than blocking threads", 8, 3},
  };
  const fs::path wait = tmp.path() / "waiting";
  // Each child waiting on wait writes its pid there and goes on once wait + ".go" exists.
  const fs::path go = wait.string() + ".go";
  ::setenv("TENVAR_FAKE_ZRK_WAIT", wait.c_str(), 1);
  ::setenv("TENVAR_FAKE_ZRK_STDOUT", "<<<ZRKAPI>>>{\"status\":200,\"body\":\"late\"}", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(wait);
    fs::remove(go);
    // What the answers reach outlives the app, whose pools are joined only
    // after the children have been let go, whichever way the case ends.
    std::mutex mutex;
    std::vector<shell::InvokeResponse> answers;
    std::promise<shell::InvokeResponse> status;
    DispatchApp app(c.task_workers, c.blocking_workers);
    // Declared after app, so its destructor writes the go file before app is destroyed, even when
    // an ASSERT returns from the loop early.
    struct Release {
      fs::path go;
      ~Release() { std::ofstream{go}; }
    } release{go};
    // Three more requests than task workers: with 8 task and 3 blocking workers that is 11
    // requests, 3 waiting at once and 8 queued; with 2 and 8 it is 5, all waiting at once.
    const std::size_t requests = app.runtime().task_workers() + 3;
    const std::size_t waiting_at_once = std::min(requests, app.runtime().blocking_workers());
    for (std::size_t i = 0; i < requests; ++i) {
      shell::Invocation call{"zrk_api_request",
                             {{"config", ""}, {"method", "GET"}, {"url", "u"}},
                             {"main"},
                             [&](shell::InvokeResponse r) {
                               std::lock_guard lock(mutex);
                               answers.push_back(std::move(r));
                             }};
      ASSERT_TRUE(app::dispatch_command(app, call));
    }
    ASSERT_EQ(waiting_children(wait, waiting_at_once).size(), waiting_at_once)
        << "fewer requests wait than the blocking pool holds";

    // Dispatched while every request is still held, this can only be answered if no task worker is
    // tied up waiting on a child.
    shell::Invocation query{
        "get_vpn_status", json::object(), {"main"}, [&](shell::InvokeResponse r) {
          status.set_value(std::move(r));
        }};
    ASSERT_TRUE(app::dispatch_command(app, query));
    auto answered = status.get_future();
    EXPECT_TRUE(testing::eventually([&] {
      return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << "every task worker is held by a waiting request";
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(answers.empty()) << "a request was answered before its child was let go";
    }
    // Lets the children go; queued requests then run as blocking threads free up, and every one
    // must be answered.
    std::ofstream{go};
    EXPECT_TRUE(testing::eventually([&] {
      std::lock_guard lock(mutex);
      return answers.size() == requests;
    }));
    std::lock_guard lock(mutex);
    for (const auto& answer : answers) {
      EXPECT_TRUE(answer.ok) << answer.body;
      // The reply is passed on as compact JSON with status first, the order the ApiReply
      // serialization test fixes.
      EXPECT_EQ(answer.body, R"({"status":200,"body":"late"})");
    }
  }
}

// A tunnel start sweeps orphans by name, but a request's child is this
// application's own and is spared; a helper that is killed all the same
// answers that, not a parse error of its cut-off output.
TEST_F(ZrkBridge, ARequestsChildSurvivesATunnelStartAndAKilledOneSaysSo) {
  const fs::path wait = tmp.path() / "waiting";
  ::setenv("TENVAR_FAKE_ZRK_WAIT", wait.c_str(), 1);
  ::setenv("TENVAR_FAKE_ZRK_STDOUT", "<<<ZRKAPI>>>{\"status\":200,\"body\":\"kept\"}", 1);
  std::promise<Result<ApiReply>> first;
  zrk_api_request_async(
      ZrkApiRequest{"c", "GET", "u", {}, ""},
      [this](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); },
      [&](Result<ApiReply> r) { first.set_value(std::move(r)); });
  // This request's child is left waiting while a tunnel is started.
  auto pids = waiting_children(wait, 1);
  ASSERT_EQ(pids.size(), 1u);

  ProxyManager manager;
  vpn_manager::VpnManager vpn;
  testing::RecordingAnalytics analytics;
  ASSERT_TRUE(write_proxy_config(ProxyConfig{}, manager));
  VpnSettings settings;
  settings.host = "198.51.100.1";
  settings.mode = "vpn";
  // start_proxy_client is the call that sweeps orphaned processes by name.
  auto started = start_proxy_client(settings, manager, vpn, analytics);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(testing::alive(static_cast<std::uint32_t>(pids[0])))
      << "the sweep killed a child the request waits for";
  std::ofstream(wait.string() + ".go");
  auto kept = first.get_future().get();
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->body, "kept");
  (void)stop_proxy_client(manager, vpn, analytics);

  // Removing the go file and the pid list lets the second child wait again and be found alone.
  fs::remove(wait.string() + ".go");
  fs::remove(wait);
  std::promise<Result<ApiReply>> second;
  zrk_api_request_async(
      ZrkApiRequest{"c", "GET", "u", {}, ""},
      [this](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); },
      [&](Result<ApiReply> r) { second.set_value(std::move(r)); });
  pids = waiting_children(wait, 1);
  ASSERT_EQ(pids.size(), 1u);
  // Killing the child before it answers must yield the error naming signal 9, not a parse error on
  // the partial output.
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  auto killed = second.get_future().get();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "proxy-client прерван сигналом 9 до конца ответа");
}

TEST_F(ZrkBridge, AnOversizedAnswerAndAnOverlongRequestHaveErrorsOfTheirOwn) {
  // More than the cap on the two outputs together: refused, the child ended.
  ::setenv("TENVAR_FAKE_ZRK_BYTES", std::to_string(k_zrk_output_limit / 2 + 1024).c_str(), 1);
  auto big = answer_to("<<<ZRKAPI>>>{\"status\":200,\"body\":\"x\"}");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "ответ proxy-client больше 32 МБ: отброшен");
  // The refused call still reaped its child.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the child was left unreaped";
  ::unsetenv("TENVAR_FAKE_ZRK_BYTES");

  // A request the system could not pass as one argument never gets to start.
  const std::string body(platform::max_argument_bytes(), 'b');
  auto longest = call(ZrkApiRequest{"c", "POST", "u", {}, body});
  ASSERT_FALSE(longest);
  EXPECT_TRUE(longest.error().starts_with("запрос zrkapi слишком длинный для командной строки: "))
      << longest.error();
  // Just inside the limit it still goes.
  ::setenv("TENVAR_FAKE_ZRK_STDOUT", "<<<ZRKAPI>>>{\"status\":204}", 1);
  // Leaves room for the base64 growth and about 200 raw bytes for the rest of the object: if
  // max_argument_bytes returned 131072, room would be 98104 bytes, encoded to 130808 characters.
  const std::size_t room = platform::max_argument_bytes() / 4 * 3 - 200;
  auto fits = call(ZrkApiRequest{"c", "POST", "u", {}, std::string(room, 'b')});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->status, 204);
}

// The limit is on the answer's body, as the tunnel client counts it, never on
// how long its printed form is: each "<" is printed as six bytes.
TEST_F(ZrkBridge, TheLimitCountsTheAnswersBodyNotItsPrintedForm) {
  // 6 MiB of '<' is printed as 36 MiB, above the 32 MiB the refusal names, yet must arrive because
  // only the decoded body counts; the other two cases sit on either side of
  // k_zrk_answer_body_limit.
  const struct {
    const char* name;
    std::size_t size;
    char fill;
    bool arrives;
  } cases[] = {
      {"6 MiB of '<', 36 MiB printed", 6 * 1024 * 1024, '<', true},
      {"the limit exactly", k_zrk_answer_body_limit, 'a', true},
      {"one byte past the limit", k_zrk_answer_body_limit + 1, 'a', false},
  };
  const fs::path printed = tmp.path() / "answer.txt";
  ::setenv("TENVAR_FAKE_ZRK_FILE", printed.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(printed, std::ios::binary | std::ios::trunc);
      const std::string piece = c.fill == '<' ? "\\u003c" : std::string(1, c.fill);
      std::string run;
      for (int i = 0; i < 4096; ++i) run += piece;
      out << "<<<ZRKAPI>>>{\"status\":200,\"body\":\"";
      // Whole runs and then single pieces, so the body is exactly c.size characters even when that
      // is not a multiple of 4096.
      for (std::size_t i = 0; i < c.size / 4096; ++i) out << run;
      for (std::size_t i = 0; i < c.size % 4096; ++i) out << piece;
      out << "\",\"error\":\"\"}\n";
    }
    auto answer = call(ZrkApiRequest{"", "GET", "https://api.example.com/v1/big", {}, ""});
    if (c.arrives) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body.size(), c.size);
      EXPECT_EQ(answer->body.find_first_not_of(c.fill), std::string::npos);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "ответ proxy-client больше 32 МБ: отброшен");
    }
  }
}

// dump(-1, ' ', false) gives compact output without escaping non-ASCII, so the comparison checks
// that status is written before body.
TEST(ZrkApiReply, IsWrittenStatusFirst) {
  EXPECT_EQ(nlohmann::ordered_json(ApiReply{404, "нет"}).dump(-1, ' ', false),
            R"({"status":404,"body":"нет"})");
}

}  // namespace
}  // namespace tenvar::commands
