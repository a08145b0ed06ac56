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
#include "support/repl_child.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const char* const k_password = "repl-road-pass";

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(CompanionRepl, GenerateStartTrafficStopWithTheRealProgram) {
  ScopedTmpdir tmp;
  const fs::path app = tmp.path() / "app";
  fs::create_directories(app);
  // The driver is copied under the name "command_repl" and the client as "proxy-client.exe" into
  // the same folder; the /proc check further down compares the running binary against this copied
  // path.
  fs::copy_file(COMMAND_REPL_PATH, app / "command_repl");
  fs::copy_file(PROXY_CLIENT_PATH, app / "proxy-client.exe");

  LocalHttpServer http;
  // The route answers with 256 * 1024 = 262144 bytes of 'p'. The fetch compares the body byte for
  // byte, and get_traffic's bytes_down must reach that size.
  http.routes().Get("/payload", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(256 * 1024, 'p'), "application/octet-stream");
  });
  http.start();
  auto server = start_ss_server(k_password, tmp.path() / "ss-server.log");
  ASSERT_TRUE(server) << "ss-server did not start";
  const std::uint16_t ss_port = server->port;

  // The driver's second argument is a URL built from this ClosedPort's port.
  ClosedPort no_analytics;
  ReplChild repl(app / "command_repl", "http://127.0.0.1:" + std::to_string(no_analytics.port()));
  // Nothing starts before a config exists, nor from settings without a port.
  EXPECT_EQ(repl.call("start_proxy_client", {{"settings",
                                              {{"host", "127.0.0.1"},
                                               {"port", std::to_string(ss_port)},
                                               {"key", k_password},
                                               {"proxy", true},
                                               {"proxyPort", "1080"},
                                               {"mode", "proxy"}}}})["err"],
            "Конфиг не сгенерирован. Вызовите generate_proxy_config сначала.");
  // The client takes its port from the INI and refuses 0: a port lost to
  // another process between the pick and the bind is picked again.
  std::uint16_t socks_port = 0;
  pid_t pid = 0;
  // At most five picks are made. pid stays 0 until a started client is seen listening, and a
  // success leaves through the break.
  for (int attempt = 0; attempt < 5 && pid == 0; ++attempt) {
    // free_port only picks a number and does not hold it, so another process can bind it before
    // the client reads it from the INI.
    const std::uint16_t port = free_port();
    json generated =
        repl.call("generate_proxy_config", {{"config",
                                             {{"settings",
                                               {{"vpn_mode", "proxy"},
                                                {"local_port", std::to_string(port)},
                                                {"remote_host", "127.0.0.1"},
                                                {"remote_port", std::to_string(ss_port)},
                                                {"key_auth", k_password}}}}}});
    ASSERT_EQ(generated["ok"]["success"], true) << generated;

    // proxyPort is given the same port that was written as local_port in the generated config.
    json started = repl.call("start_proxy_client", {{"settings",
                                                     {{"host", "127.0.0.1"},
                                                      {"port", std::to_string(ss_port)},
                                                      {"key", k_password},
                                                      {"proxy", true},
                                                      {"proxyPort", std::to_string(port)},
                                                      {"mode", "proxy"}}}});
    // The pid must come back as an unsigned JSON number before it is read as a pid_t.
    ASSERT_TRUE(started["ok"]["pid"].is_number_unsigned()) << started;
    const auto started_pid = started["ok"]["pid"].get<pid_t>();
    if (wait_for_listening_port(started_pid, port)) {
      pid = started_pid;
      socks_port = port;
      break;
    }
    // Only a lost port race is tolerated. The client's stderr log in the work folder must say
    // "Address already in use", or the test stops. The client is then stopped through the driver
    // before the next pick.
    const std::string err = read_file(tmp.work() / "proxy_stderr.log");
    ASSERT_NE(err.find("Address already in use"), std::string::npos) << err;
    ASSERT_EQ(repl.call("stop_proxy_client")["ok"]["success"], true);
  }
  // If all five attempts lost their port, pid is still 0 and the test ends here.
  ASSERT_NE(pid, 0) << "no port could be had";
  // The destructor sends SIGKILL whenever the test body is left, including early returns from a
  // failed ASSERT.
  struct KillOnFailure {
    pid_t pid;
    ~KillOnFailure() { ::kill(pid, SIGKILL); }
  } guard{pid};
  // /proc/<pid>/exe resolves to the binary the process runs, so it must be the copy inside app.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), app / "proxy-client.exe")
      << "the program beside the driver runs, not the fake";

  // A second start whose settings lack "port" is refused with an error that names the field. The
  // status checks that follow show the running client is still the same pid.
  EXPECT_NE(repl.call("start_proxy_client", {{"settings", {{"host", "127.0.0.1"}}}})["err"]
                .get<std::string>()
                .find("missing field `port`"),
            std::string::npos);
  EXPECT_EQ(repl.call("get_vpn_status")["ok"]["server"], "127.0.0.1");
  json status = repl.call("get_proxy_status");
  // While the client runs, the whole status object is compared, and exit_code is null.
  EXPECT_EQ(status["ok"], json({{"exit_code", nullptr}, {"pid", pid}, {"running", true}}));

  auto fetched = fetch_via_socks("http://localhost:" + std::to_string(http.port()) + "/payload",
                                 socks_port, 20'000);
  ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
  EXPECT_EQ(fetched.body, std::string(256 * 1024, 'p'));

  // The program rewrites its totals about once a second.
  json traffic;
  // Polling runs up to 50 times at 100 ms, about five seconds, and stops early once bytes_down
  // reaches the 262144 bytes fetched.
  for (int i = 0; i < 50; ++i) {
    traffic = repl.call("get_traffic");
    if (traffic["ok"]["bytes_down"].get<std::uint64_t>() >= fetched.body.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(traffic["ok"]["bytes_down"].get<std::uint64_t>(), fetched.body.size()) << traffic;
  // The request sent through the proxy must show up as a nonzero upload count.
  EXPECT_GT(traffic["ok"]["bytes_up"].get<std::uint64_t>(), 0u) << traffic;

  json stopped = repl.call("stop_proxy_client");
  EXPECT_EQ(stopped["ok"]["success"], true) << stopped;
  // kill(pid, 0) still succeeds for an unreaped zombie, so a false result here means the driver
  // both stopped and reaped the client.
  EXPECT_FALSE(process_exists(pid)) << "stopped and reaped";
  EXPECT_FALSE(port_open(socks_port));
  // After a stop, the status has no exit_code key, and pid is null.
  EXPECT_EQ(repl.call("get_proxy_status")["ok"], json({{"pid", nullptr}, {"running", false}}));
  EXPECT_EQ(repl.finish(), 0);
}

}  // namespace
}  // namespace tenvar::testing
