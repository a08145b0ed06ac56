// The open-file limit: both programs raise theirs as far as they may, and a
// front out of descriptors waits for some instead of spinning, saying so once
// a second.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>

#include "commands/proxy_config.hpp"
#include "companion_support.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::testing {
namespace {

namespace fs = std::filesystem;

// `program` behind prlimit, which sets the open-file limits and execs it.
std::optional<RunningChild> spawn_limited(const std::string& limits, const char* program,
                                          std::vector<std::string> args, const fs::path& err_log) {
  args.insert(args.begin(), {"--nofile=" + limits, program});
  return spawn_err_logged("/usr/bin/prlimit", std::move(args), err_log);
}

// "Max open files  SOFT  HARD  files" of /proc/PID/limits.
std::string open_file_limits(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

class CompanionLimits : public ::testing::Test {
 protected:
  std::function<std::vector<std::string>(std::uint16_t)> client_args(commands::Settings extra) {
    return [this, extra](std::uint16_t port) {
      commands::Settings settings = extra;
      settings.emplace("vpn_mode", "proxy");
      settings.emplace("local_port", std::to_string(port));
      auto ini = tmp_.path() / ("client-" + std::to_string(port) + ".ini");
      std::ofstream(ini, std::ios::binary) << commands::render_proxy_config(settings);
      return std::vector<std::string>{"-config", ini.string()};
    };
  }
  std::optional<std::pair<RunningChild, std::uint16_t>> start(
      const std::string& limits, const char* program,
      const std::function<std::vector<std::string>(std::uint16_t)>& args) {
    return start_on_free_port(
        [&](std::uint16_t port) { return spawn_limited(limits, program, args(port), err_log_); },
        err_log_);
  }

  ScopedTmpdir tmp_;
  fs::path err_log_ = tmp_.path() / "stderr.log";
};

TEST_F(CompanionLimits, BothProgramsRaiseTheSoftLimitToTheHardOne) {
  const std::string sub = "ss://" + base64("chacha20-ietf-poly1305:pw") + "@127.0.0.1:9";
  const std::pair<const char*, std::function<std::vector<std::string>(std::uint16_t)>> programs[] =
      {
          {PROXY_CLIENT_PATH, client_args({})},
          {KX_PATH,
           [&](std::uint16_t port) {
             return std::vector<std::string>{"-sub", sub, "-port", std::to_string(port)};
           }},
      };
  for (const auto& [program, args] : programs) {
    SCOPED_TRACE(program);
    auto started = start("64:4096", program, args);
    ASSERT_TRUE(started) << read_file(err_log_);
    const auto pid = static_cast<pid_t>(started->first.get().pid());
    EXPECT_EQ(open_file_limits(pid), "4096 4096");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(started->first.get().wait().value(), 0);
  }
}

// A burst far beyond a limit that cannot be raised: the log stays short, and
// the front serves again once the burst has gone.
TEST_F(CompanionLimits, ABurstPastTheLimitIsLoggedOnceASecondAndTheFrontServesOn) {
  const std::string password = "limits-pass";
  auto server = start_ss_server(password, tmp_.path() / "ss-server.log");
  ASSERT_TRUE(server) << "ss-server did not start";
  LocalHttpServer http;
  const std::string blob = patterned_bytes(100'000);
  serve_bytes(http, blob);
  auto started = start("40:40", PROXY_CLIENT_PATH,
                       client_args({{"remote_host", "127.0.0.1"},
                                    {"remote_port", std::to_string(server->port)},
                                    {"key_auth", password},
                                    {"connection", "2"}}));
  ASSERT_TRUE(started) << read_file(err_log_);
  const std::uint16_t port = started->second;

  // Each asks for the HTTP server through the tunnel; none reads an answer.
  std::vector<int> burst;
  std::vector<std::uint8_t> hello = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
  hello.push_back(static_cast<std::uint8_t>(http.port() >> 8));
  hello.push_back(static_cast<std::uint8_t>(http.port()));
  sockaddr_in front{};
  front.sin_family = AF_INET;
  front.sin_port = htons(port);
  front.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 400; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    burst.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&front), sizeof front), 0);
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
  }
  // Out of descriptors for two report intervals and more.
  const auto since = std::chrono::steady_clock::now();
  const bool reported_twice =
      lines_with(wait_for_lines(err_log_, "more such failure", 2, std::chrono::seconds(15)),
                 "more such failure") >= 2;
  const auto seconds =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count();
  const std::string log = read_file(err_log_);
  EXPECT_TRUE(reported_twice) << log.substr(0, 4000);
  EXPECT_LE(lines_with(log, "Too many open files"), static_cast<std::size_t>(seconds) + 2)
      << log.substr(0, 4000);
  EXPECT_NE(log.find("(out of descriptors, open-file limit 40)"), std::string::npos)
      << log.substr(0, 4000);

  for (int fd : burst) ::close(fd);
  // The burst gone, its descriptors are free again: the next client is served.
  Fetched got;
  for (int i = 0; i < 30 && got.body != blob; ++i)
    got = fetch_via_socks("http://127.0.0.1:" + std::to_string(http.port()) + "/bytes/100000", port,
                          2'000);
  EXPECT_EQ(got.body, blob) << curl_easy_strerror(got.code);
  const auto pid = static_cast<pid_t>(started->first.get().pid());
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(started->first.get().wait().value(), 0);
}

// The tunnel server's port is closed while clients wait: each retries every
// 200 ms until its connect timeout, and each retry and each give-up is
// counted into at most one line a second per cause.
TEST_F(CompanionLimits, ARefusingServerIsLoggedOnceASecondPerCause) {
  const std::uint16_t closed = free_port();
  auto started = start("4096:4096", PROXY_CLIENT_PATH,
                       client_args({{"remote_host", "127.0.0.1"},
                                    {"remote_port", std::to_string(closed)},
                                    {"key_auth", "refused-pass"},
                                    {"connection", "3"}}));
  ASSERT_TRUE(started) << read_file(err_log_);
  const std::uint16_t port = started->second;
  const auto since = std::chrono::steady_clock::now();
  std::vector<int> waiting;
  const std::vector<std::uint8_t> hello = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
  sockaddr_in front{};
  front.sin_family = AF_INET;
  front.sin_port = htons(port);
  front.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 20; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&front), sizeof front), 0);
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
  }
  // Each is reset once its connect timeout has run out; the give-up's line
  // can follow the last close by up to one retry pause.
  EXPECT_EQ(wait_all_ended(waiting, std::chrono::seconds(60)), 0u);
  for (int fd : waiting) ::close(fd);
  const std::string log =
      wait_for_lines(err_log_, "no tunnel server reachable", 1, std::chrono::seconds(10));
  const auto seconds =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count();
  const auto bound = static_cast<std::size_t>(seconds) + 1;
  const std::string refused = "127.0.0.1:" + std::to_string(closed) + " not reachable";
  EXPECT_GE(lines_with(log, refused), 1u) << log.substr(0, 4000);
  EXPECT_LE(lines_with(log, refused), bound) << log.substr(0, 4000);
  EXPECT_GE(lines_with(log, "more such failure"), 1u) << log.substr(0, 4000);
  EXPECT_GE(lines_with(log, "no tunnel server reachable"), 1u) << log.substr(0, 4000);
  EXPECT_LE(lines_with(log, "no tunnel server reachable"), bound) << log.substr(0, 4000);
  const auto pid = static_cast<pid_t>(started->first.get().pid());
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(started->first.get().wait().value(), 0);
}

// 400 clients at once against a limit of 64 descriptors, each asking for a
// small answer through the tunnel: the front takes a connection only with the
// upstream socket it will need, the others wait queued, so all are served
// while the burst lasts and none waits out its connect timeout holding a
// descriptor that another needs.
TEST_F(CompanionLimits, ABurstPastTheLimitIsServedWhileItLasts) {
  const std::string password = "burst-pass";
  auto server = start_ss_server(password, tmp_.path() / "ss-server.log");
  ASSERT_TRUE(server) << "ss-server did not start";
  LocalHttpServer http;
  const std::string blob = patterned_bytes(1000);
  serve_bytes(http, blob);
  auto started = start("64:64", PROXY_CLIENT_PATH,
                       client_args({{"remote_host", "127.0.0.1"},
                                    {"remote_port", std::to_string(server->port)},
                                    {"key_auth", password},
                                    {"connection", "20"}}));
  ASSERT_TRUE(started) << read_file(err_log_);
  const std::uint16_t port = started->second;

  // As SOCKS5 clients do: the request only after the method reply.
  const std::string greeting("\x05\x01\x00", 3);
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  request += static_cast<char>(http.port() >> 8);
  request += static_cast<char>(http.port() & 0xFF);
  request += "GET /bytes/1000 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  sockaddr_in front{};
  front.sin_family = AF_INET;
  front.sin_port = htons(port);
  front.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::map<int, std::string> answers;
  for (int i = 0; i < 400; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    answers[fd];
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&front), sizeof front), 0);
    ASSERT_EQ(::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(greeting.size()));
  }
  // Every answer to its end; bounded by twice the connect timeout that a
  // starved front would make them wait.
  std::size_t served = 0, refused = 0, cut = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!answers.empty() && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> polled;
    for (const auto& [fd, answer] : answers) polled.push_back({fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
    for (const pollfd& p : polled) {
      if (p.revents == 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      std::string& answer = answers[p.fd];
      if (n > 0) {
        bool method_reply = answer.size() < 2;
        answer.append(chunk, static_cast<std::size_t>(n));
        if (method_reply && answer.size() >= 2)
          (void)::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (answer.empty())
        ++refused;
      else if (answer.size() > blob.size() && answer.ends_with("\r\n\r\n" + blob))
        ++served;
      else
        ++cut;
      ::close(p.fd);
      answers.erase(p.fd);
    }
  }
  for (const auto& [fd, answer] : answers) ::close(fd);
  const std::string log = read_file(err_log_);
  EXPECT_TRUE(answers.empty()) << answers.size() << " still waiting\n" << log.substr(0, 4000);
  EXPECT_EQ(served, 400u) << "refused " << refused << ", cut short " << cut << "\n"
                          << log.substr(0, 4000);

  // And it serves as ever once the burst has gone.
  auto got = fetch_via_socks("http://127.0.0.1:" + std::to_string(http.port()) + "/bytes/1000",
                             port, 10'000);
  EXPECT_EQ(got.body, blob) << curl_easy_strerror(got.code);
  const auto pid = static_cast<pid_t>(started->first.get().pid());
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(started->first.get().wait().value(), 0);
}

}  // namespace
}  // namespace tenvar::testing
