// The whole road through the command driver with the real proxy-client.exe:
// both copied into one folder so the "beside the executable" lookup finds it,
// against Debian's ss-server and a local HTTP server.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "companion_support.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const char* const k_password = "repl-road-pass";

// The driver as a child fed one line at a time; killed and reaped when the object goes.
class ReplChild {
 public:
  ReplChild(const fs::path& program, std::uint16_t analytics_port) {
    std::string path = program.string();
    std::string flag = "--analytics-origin";
    std::string origin = "http://127.0.0.1:" + std::to_string(analytics_port);
    char* argv[] = {path.data(), flag.data(), origin.data(), nullptr};
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ReplChild(const ReplChild&) = delete;
  ReplChild& operator=(const ReplChild&) = delete;
  ~ReplChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }

  // Sends one call; the parsed answer line, or null when none came within 20 s.
  json call(const std::string& cmd, const json& args = json::object()) {
    std::string text = json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
    std::string answer;
    char c = 0;
    while (true) {
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0 || ::read(from_, &c, 1) != 1) return nullptr;
      if (c == '\n') break;
      answer.push_back(c);
    }
    return json::parse(answer, nullptr, false);
  }

  // Closes the input; the exit status once the driver ended by itself.
  int finish() {
    ::close(to_);
    to_ = -1;
    int status = -1;
    for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::waitpid(pid_, &status, WNOHANG) == 0) return -1;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(CompanionRepl, GenerateStartTrafficStopWithTheRealProgram) {
  ScopedTmpdir tmp;
  const fs::path app = tmp.path() / "app";
  fs::create_directories(app);
  fs::copy_file(COMMAND_REPL_PATH, app / "command_repl");
  fs::copy_file(PROXY_CLIENT_PATH, app / "proxy-client.exe");

  LocalHttpServer http;
  http.routes().Get("/payload", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(256 * 1024, 'p'), "application/octet-stream");
  });
  http.start();
  const std::uint16_t ss_port = free_port();
  auto server = start_ss_server(ss_port, k_password, tmp.path() / "ss-server.log");
  ASSERT_TRUE(server) << "ss-server did not start";

  const std::uint16_t socks_port = free_port();
  ReplChild repl(app / "command_repl", free_port());
  json generated =
      repl.call("generate_proxy_config", {{"config",
                                           {{"settings",
                                             {{"vpn_mode", "proxy"},
                                              {"local_port", std::to_string(socks_port)},
                                              {"remote_host", "127.0.0.1"},
                                              {"remote_port", std::to_string(ss_port)},
                                              {"key_auth", k_password}}}}}});
  ASSERT_EQ(generated["ok"]["success"], true) << generated;

  json started = repl.call("start_proxy_client", {{"settings",
                                                   {{"host", "127.0.0.1"},
                                                    {"port", std::to_string(ss_port)},
                                                    {"key", k_password},
                                                    {"proxy", true},
                                                    {"proxyPort", std::to_string(socks_port)},
                                                    {"mode", "proxy"}}}});
  ASSERT_TRUE(started["ok"]["pid"].is_number_unsigned()) << started;
  const auto pid = started["ok"]["pid"].get<pid_t>();
  struct KillOnFailure {
    pid_t pid;
    ~KillOnFailure() { ::kill(pid, SIGKILL); }
  } guard{pid};
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), app / "proxy-client.exe")
      << "the program beside the driver runs, not the fake";

  json status = repl.call("get_proxy_status");
  EXPECT_EQ(status["ok"], json({{"exit_code", nullptr}, {"pid", pid}, {"running", true}}));

  ASSERT_TRUE(wait_for_port(socks_port));
  auto fetched = fetch_via_socks("http://localhost:" + std::to_string(http.port()) + "/payload",
                                 socks_port, 20'000);
  ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
  EXPECT_EQ(fetched.body, std::string(256 * 1024, 'p'));

  // The program rewrites its totals about once a second.
  json traffic;
  for (int i = 0; i < 50; ++i) {
    traffic = repl.call("get_traffic");
    if (traffic["ok"]["bytes_down"].get<std::uint64_t>() >= fetched.body.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(traffic["ok"]["bytes_down"].get<std::uint64_t>(), fetched.body.size()) << traffic;
  EXPECT_GT(traffic["ok"]["bytes_up"].get<std::uint64_t>(), 0u) << traffic;

  json stopped = repl.call("stop_proxy_client");
  EXPECT_EQ(stopped["ok"]["success"], true) << stopped;
  EXPECT_FALSE(process_exists(pid)) << "stopped and reaped";
  EXPECT_FALSE(port_open(socks_port));
  EXPECT_EQ(repl.call("get_proxy_status")["ok"], json({{"pid", nullptr}, {"running", false}}));
  EXPECT_EQ(repl.finish(), 0);
}

}  // namespace
}  // namespace tenvar::testing
