#pragma once

// proxy-client.exe -zrkapi cases that hold on every system, against plain
// HTTP origins of the test's own on 127.0.0.1: each system's test names the
// program (and what only it has), the cases are these.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <asio/buffers_iterator.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "child_run.hpp"
#include "commands/base64.hpp"
#include "commands/zrk_api_request.hpp"
#include "http_request.hpp"
#include "loopback_listener.hpp"
#include "zrkapi_request.hpp"

namespace tenvar::testing {

// One request per connection; answers by path, remembers the last request.
class HttpOrigin {
 public:
  HttpOrigin() : listener_([this](asio::ip::tcp::socket peer) { serve(peer); }) {}
  [[nodiscard]] std::uint16_t port() const { return listener_.port(); }
  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  SeenRequest last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::size_t served() {
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  void serve(asio::ip::tcp::socket& peer) {
    auto request = read_request(peer);
    if (!request) return;
    SeenRequest& seen = *request;
    std::error_code ec;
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
    peer.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  std::mutex mutex_;
  SeenRequest last_;
  std::size_t served_ = 0;
  LoopbackListener listener_;
};

// Serves `size` bytes whose byte i is 'a' + i % 26 (or `fill`, when given) at
// /big, generated as sent (the test never holds them), with a Content-Length or
// chunked, to every connection until it has all or the client leaves.
class GeneratedOrigin {
 public:
  GeneratedOrigin(std::size_t size, bool declared, char fill = '\0')
      : size_(size),
        declared_(declared),
        fill_(fill),
        listener_([this](asio::ip::tcp::socket peer) { serve(peer); }) {}
  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/big";
  }

 private:
  void serve(asio::ip::tcp::socket& peer) {
    const std::string pattern = [this] {
      std::string text(64 * 1024, fill_);
      if (fill_ == '\0')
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
    peer.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  std::size_t size_;
  bool declared_;
  char fill_;
  LoopbackListener listener_;
};

struct ZrkapiAnswer {
  std::int32_t exit = -1;
  std::string out;
  nlohmann::ordered_json raw;  // the Raw object after the last marker, in its field order
};

inline std::string zrkapi_argument(const nlohmann::json& request) {
  return commands::base64_encode(request.dump());
}

inline nlohmann::ordered_json raw_after_marker(const std::string& out) {
  auto at = out.rfind("<<<ZRKAPI>>>");
  if (at == std::string::npos) return nullptr;
  return nlohmann::ordered_json::parse(out.substr(at + 12), nullptr, false);
}

// `program` -zrkapi `argument`, run to its end.
inline ZrkapiAnswer run_zrkapi(const std::filesystem::path& program, const std::string& argument) {
  auto captured = run_captured(program, {"-zrkapi", argument});
  if (!captured) return {};
  return {captured->status, captured->out, raw_after_marker(captured->out)};
}

// A request to an HttpOrigin at `origin` and its answer, which every road
// (direct or through a server) must give alike; `target` is what the origin sees.
struct CarriedRequest {
  const char* name;
  nlohmann::json request;
  int status;
  std::string body;
  std::string target;
};

inline std::vector<CarriedRequest> requests_answered_alike(const std::string& origin) {
  return {
      {"GET with method and URL alone",
       {{"method", "GET"}, {"url", origin + "/hello"}},
       200,
       "привет",
       "/hello"},
      {"POST with a header, a body and a query",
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
}

// Requests without a config go out directly, and every outcome is an answer.
// `other_scheme` is a URL of a scheme other than HTTP(S) naming a file of the system.
inline void expect_direct_requests_answered(const std::filesystem::path& program,
                                            const std::string& other_scheme) {
  HttpOrigin http;
  const std::string origin = http.origin();
  RefusingPort refusing;
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
  struct Case {
    const char* name;
    nlohmann::json request;
    int status;
    std::string body;
    bool has_error;
  };
  std::vector<Case> cases = {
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
      {"a redirect is answered, not followed",
       {{"method", "GET"}, {"url", origin + "/moved"}},
       302,
       "moved",
       false},
      {"unreachable", {{"method", "GET"}, {"url", unreachable}}, 0, "", true},
      {"scheme other than HTTP", {{"method", "GET"}, {"url", other_scheme}}, 0, "", true},
  };
  for (const CarriedRequest& c : requests_answered_alike(origin))
    cases.push_back({c.name, c.request, c.status, c.body, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZrkapiAnswer answer = run_zrkapi(program, zrkapi_argument(c.request));
    EXPECT_EQ(answer.exit, 0);
    ASSERT_TRUE(answer.raw.is_object()) << answer.out;
    EXPECT_EQ(answer.raw["status"], c.status);
    EXPECT_EQ(answer.raw["body"], c.body);
    EXPECT_EQ(!answer.raw["error"].get<std::string>().empty(), c.has_error) << answer.raw.dump();
  }
}

inline void expect_the_request_sent_as_given(const std::filesystem::path& program) {
  HttpOrigin http;
  ZrkapiAnswer answer = run_zrkapi(
      program,
      zrkapi_argument({{"body", "payload"},
                       {"headers", {{"X-Token", "t1"}, {"Content-Type", "application/json"}}},
                       {"method", "PUT"},
                       {"url", http.origin() + "/echo?q=%20a"}}));
  ASSERT_TRUE(answer.raw.is_object()) << answer.out;
  EXPECT_EQ(answer.raw["status"], 201);
  SeenRequest seen = http.last();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/echo?q=%20a");
  EXPECT_EQ(seen.headers["x-token"], "t1");
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  EXPECT_EQ(seen.body, "payload");
}

// A config that is not a subscription this client can use (the engine's JSON
// configuration, text, a subscription of other ciphers) is answered with an
// error: the request never goes out directly instead.
inline void expect_unusable_configs_refused(const std::filesystem::path& program) {
  HttpOrigin http;
  const std::pair<const char*, std::string> configs[] = {
      {"Base64 of an empty JSON object", "e30="},
      {"Base64 of an engine configuration",
       commands::base64_encode(R"({"outbounds":[{"protocol":"vless","settings":{}}]})")},
      {"Base64 of an engine configuration without outbounds",
       commands::base64_encode(R"({"outbounds":[]})")},
      {"plain text", "not a subscription"},
      {"a subscription of another cipher",
       commands::base64_encode("ss://" + commands::base64_encode("aes-256-gcm:pw") +
                               "@127.0.0.1:" + std::to_string(http.port()))},
  };
  for (const auto& [name, config] : configs) {
    SCOPED_TRACE(name);
    ZrkapiAnswer answer = run_zrkapi(
        program, zrkapi_argument(
                     {{"config", config}, {"method", "GET"}, {"url", http.origin() + "/hello"}}));
    EXPECT_EQ(answer.exit, 0);
    ASSERT_TRUE(answer.raw.is_object()) << answer.out;
    EXPECT_EQ(answer.raw["status"], 0);
    EXPECT_EQ(answer.raw["body"], "");
    EXPECT_NE(
        answer.raw["error"].get<std::string>().find("config is not a usable ss:// subscription"),
        std::string::npos)
        << answer.raw.dump();
  }
  EXPECT_EQ(http.served(), 0u) << "a request reached the origin directly";
}

// A run of -zrkapi with the child's peak memory use.
struct ZrkapiMeasured {
  ZrkapiAnswer answer;
  std::size_t peak_bytes = 0;
};

// What an origin sends to test the cap: eight times as much.
inline constexpr std::size_t k_past_the_cap = 8 * companion::k_max_answer_body;

// The run of a request for k_past_the_cap bytes gets an error answer, and the
// client stops reading at the cap instead of holding the answer.
inline void expect_refused_past_the_cap_in_bounded_memory(const ZrkapiMeasured& run) {
  constexpr std::size_t k_bound = 128 * 1024 * 1024;  // far below the 256 MiB sent
  EXPECT_EQ(run.answer.exit, 0);
  ASSERT_NE(run.answer.out.rfind("<<<ZRKAPI>>>"), std::string::npos)
      << run.answer.out.substr(0, 200);
  ASSERT_TRUE(run.answer.raw.is_object()) << run.answer.out.substr(0, 200);
  EXPECT_EQ(run.answer.raw["status"], 0);
  EXPECT_EQ(run.answer.raw["body"].get<std::string>().size(), 0u);
  EXPECT_EQ(run.answer.raw["error"], "answer larger than 32 MiB");
  EXPECT_GT(run.peak_bytes, 0u) << "no peak memory use reported for the child";
  EXPECT_LT(run.peak_bytes, k_bound) << "peak memory use of the child";
}

inline void expect_an_answer_just_under_the_cap_to_arrive(const std::filesystem::path& program) {
  constexpr std::size_t k_size = companion::k_max_answer_body - 4096;
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "Content-Length" : "chunked");
    GeneratedOrigin origin(k_size, declared);
    ZrkapiAnswer answer =
        run_zrkapi(program, zrkapi_argument({{"method", "GET"}, {"url", origin.url()}}));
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

static_assert(companion::k_max_answer_body == commands::k_zrk_answer_body_limit,
              "the client and the application count one limit");

// The client and the application's command count the limit on the answer's
// body alike: a body of "<", printed six bytes each, arrives whole; one past
// the limit is refused.
inline void expect_one_body_limit_on_both_sides(const std::filesystem::path& program) {
  const struct {
    const char* name;
    std::size_t size;
    bool arrives;
  } cases[] = {
      {"6 MiB of '<'", 6 * 1024 * 1024, true},
      {"one byte past the limit", companion::k_max_answer_body + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratedOrigin origin(c.size, true, '<');
    auto reply = commands::run_zrk_request(
        program, zrkapi_argument({{"method", "GET"}, {"url", origin.url()}}),
        commands::k_zrk_answer_limit);
    if (c.arrives) {
      ASSERT_TRUE(reply) << reply.error().substr(0, 200);
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body.size(), c.size);
      EXPECT_EQ(reply->body.find_first_not_of('<'), std::string::npos);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "answer larger than 32 MiB");
    }
  }
}

// With a subscription as `config`, each request goes through its server and
// reaches the origin as an ordinary request: origin form, its own Host, no
// proxy headers. `subscription` is the page's Base64 of one naming the live
// server; `tunnelled(port)` counts the connections that server has made to
// localhost:`port`.
template <class Tunnelled>
void expect_requests_carried_through_the_subscription(const std::filesystem::path& program,
                                                      const std::string& subscription,
                                                      Tunnelled tunnelled) {
  HttpOrigin http;
  const std::uint16_t port = http.port();
  const std::string origin = "http://localhost:" + std::to_string(port);
  const auto cases = requests_answered_alike(origin);
  for (const CarriedRequest& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json request = c.request;
    request["config"] = subscription;
    const std::size_t before = tunnelled(port);
    ZrkapiAnswer answer = run_zrkapi(program, zrkapi_argument(request));
    EXPECT_EQ(answer.exit, 0);
    ASSERT_TRUE(answer.raw.is_object()) << answer.out;
    EXPECT_EQ(answer.raw["status"], c.status) << answer.raw.dump();
    EXPECT_EQ(answer.raw["body"], c.body);
    EXPECT_EQ(answer.raw["error"], "");
    EXPECT_EQ(tunnelled(port), before + 1) << "the request went through the server";
    SeenRequest seen = http.last();
    EXPECT_EQ(seen.method, request["method"]);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.headers["host"], "localhost:" + std::to_string(port));
    EXPECT_EQ(seen.headers.count("proxy-connection"), 0u);
  }
  EXPECT_EQ(http.served(), cases.size());
}

}  // namespace tenvar::testing
