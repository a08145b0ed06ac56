// How proxy-client.exe ends when it cannot start: a distinct code and one line why.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "commands/proxy_config.hpp"
#include "companion_support.hpp"
#include "platform/job.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::testing {
namespace {

// status stays -1 when the program could not be run at all, so that case shows up as a wrong exit
// code.
struct Ended {
  std::int32_t status = -1;
  std::string err;
};

// Runs proxy-client.exe with the given arguments and keeps only its exit status and stderr.
Ended run(std::vector<std::string> args) {
  auto captured = run_captured(PROXY_CLIENT_PATH, std::move(args));
  if (!captured) return {};
  return {captured->status, captured->err};
}

std::filesystem::path write(const std::filesystem::path& path, const std::string& text) {
  // Binary mode writes the text byte for byte. The path is returned so that a case can use it
  // directly.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(CompanionExit, EachFatalStartFailureHasItsCodeAndReason) {
  ScopedTmpdir tmp;
  // Something already listens here: the front cannot.
  LocalHttpServer busy;
  // busy holds a port, and the "port in use" case points local_port at it.
  busy.start();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* reason;
  };
  const std::filesystem::path fifo = tmp.path() / "config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Writes the rendered settings to a named file in the temp folder and returns that file's path
  // as text.
  auto ini = [&](const char* name, const commands::Settings& settings) {
    return write(tmp.path() / name, commands::render_proxy_config(settings)).string();
  };
  // Exit codes: 2 for usage, 3 for a config that cannot be read (absent, a folder, a FIFO), 4 for
  // an invalid config, 7 for a whitelist route it cannot set up, and 5 when it cannot listen.
  const Case cases[] = {
      {"no arguments", {}, 2, "usage:"},
      {"unknown option", {"-tun", "x"}, 2, "usage:"},
      {"missing file", {"-config", (tmp.path() / "absent.ini").string()}, 3, "cannot read config"},
      {"not an INI file",
       {"-config", write(tmp.path() / "junk.ini",
                         "\x7f"
                         "ELF junk\n")
                       .string()},
       4,
       "invalid config"},
      {"bad port",
       {"-config", ini("port.ini", {{"vpn_mode", "proxy"}, {"local_port", "99999"}})},
       4,
       "local_port"},
      // Only a regular file is read: a folder is no INI, and a FIFO would
      // block the start for ever.
      {"a folder", {"-config", tmp.path().string()}, 3, "not a regular file"},
      {"a FIFO", {"-config", fifo.string()}, 3, "not a regular file"},
      {"whitelist route without subscription",
       {"-config", ini("zrk.ini", {{"vpn_mode", "proxy"}, {"zrk_enabled", "true"}})},
       7,
       "[zrk] sub: subscription is empty"},
      {"whitelist route with another cipher",
       {"-config", ini("zrk-cipher.ini", {{"vpn_mode", "vpn"},
                                          {"zrk_enabled", "true"},
                                          {"zrk_sub", "ss://aes-256-gcm:pw@127.0.0.1:8388"}})},
       7,
       "cipher \"aes-256-gcm\" is not supported"},
      {"port in use",
       {"-config",
        ini("busy.ini", {{"vpn_mode", "proxy"}, {"local_port", std::to_string(busy.port())}})},
       5,
       "cannot listen on 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ended ended = run(c.args);
    EXPECT_EQ(ended.status, c.code);
    EXPECT_NE(ended.err.find(c.reason), std::string::npos) << ended.err;
    // Exactly one newline means the reason is a single line.
    EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
  }
}

// The application hands its job-ready children its process id: a program
// whose parent is another by the time it looks was started by an application
// that has ended since, and ends at once, as the death signal would have
// ended it. Started by one that lives, it serves.
TEST(CompanionExit, EndsAtOnceWhenTheApplicationThatStartedItHasEnded) {
  ScopedTmpdir tmp;
  struct Unset {
    // Clears the variable when the test leaves, even through a failed ASSERT, since every child
    // spawned later would inherit it.
    ~Unset() { ::unsetenv(platform::k_job_parent_variable); }
  } unset;
  // The subscription points at port 9 on loopback. Kx.exe is only checked for ending or serving
  // here, never for carrying traffic.
  const std::string sub = "ss://" + base64("chacha20-ietf-poly1305:pw") + "@127.0.0.1:9";
  struct Program {
    const char* name;
    const char* path;
    std::function<std::vector<std::string>(std::uint16_t)> args;
  };
  // args builds each program's arguments for a given local port. proxy-client.exe gets a fresh INI
  // file for each port.
  const Program programs[] = {
      {"proxy-client.exe", PROXY_CLIENT_PATH,
       [&](std::uint16_t port) {
         auto ini = tmp.path() / ("port-" + std::to_string(port) + ".ini");
         write(ini, commands::render_proxy_config(
                        {{"vpn_mode", "proxy"}, {"local_port", std::to_string(port)}}));
         return std::vector<std::string>{"-config", ini.string()};
       }},
      {"Kx.exe", KX_PATH,
       [&](std::uint16_t port) {
         return std::vector<std::string>{"-sub", sub, "-port", std::to_string(port)};
       }},
  };
  // stdout goes to a pipe and stdin is empty. Where stderr goes is chosen by the caller.
  auto spawn = [](const char* path, std::vector<std::string> args, platform::Output err) {
    platform::SpawnOptions options;
    options.program = path;
    options.args = std::move(args);
    options.out = platform::ToPipe{};
    options.err = std::move(err);
    options.in = platform::Input::empty;
    return platform::spawn(std::move(options));
  };
  // A process that lives on stands for an application that has ended: the
  // pid it names is not the child's parent.
  auto other = spawn("/bin/sleep", {"60"}, platform::ToPipe{});
  ASSERT_TRUE(other) << other.error();
  RunningChild stand_in(std::move(*other));
  for (const Program& program : programs) {
    SCOPED_TRACE(program.name);
    ::setenv(platform::k_job_parent_variable, std::to_string(stand_in.get().pid()).c_str(), 1);
    auto orphaned = spawn(program.path, program.args(free_port()), platform::ToPipe{});
    ASSERT_TRUE(orphaned) << orphaned.error();
    // Waits up to 10 seconds and keeps up to 1 MiB of output. The outer result fails only if the
    // wait itself fails; the inner one is empty if the child still ran at the deadline.
    auto ended = orphaned->wait_with_output_for(std::chrono::seconds(10), 1 << 20);
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(*ended) << "it went on serving";
    // The exit status is 128 + SIGKILL, what a death by that signal reports. An empty stderr means
    // no line was written.
    EXPECT_EQ((*ended)->status, 128 + SIGKILL) << (*ended)->err;
    EXPECT_EQ((*ended)->err, "");

    ::setenv(platform::k_job_parent_variable, std::to_string(::getpid()).c_str(), 1);
    const auto err_log = tmp.path() / (std::string(program.name) + ".log");
    auto serving = start_on_free_port(
        [&](std::uint16_t port) -> std::optional<RunningChild> {
          // err_log is truncated for each attempted port, so it holds only the latest attempt's
          // stderr.
          auto file = platform::create_truncated(err_log);
          if (!file) return std::nullopt;
          auto child = spawn(program.path, program.args(port), platform::ToFile{std::move(*file)});
          if (!child) return std::nullopt;
          return RunningChild(std::move(*child));
        },
        err_log);
    ASSERT_TRUE(serving) << read_file(err_log);
    // SIGTERM to a serving program must give a clean end with exit code 0.
    ASSERT_EQ(::kill(static_cast<pid_t>(serving->first.get().pid()), SIGTERM), 0);
    EXPECT_EQ(serving->first.get().wait().value(), 0);
  }
}

}  // namespace
}  // namespace tenvar::testing
