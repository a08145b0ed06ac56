// How proxy-client.exe ends when it cannot start: a distinct code and one line why.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/proxy_config.hpp"
#include "companion_support.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::testing {
namespace {

struct Ended {
  std::int32_t status = -1;
  std::string err;
};

Ended run(std::vector<std::string> args) {
  auto captured = run_captured(PROXY_CLIENT_PATH, std::move(args));
  if (!captured) return {};
  return {captured->status, captured->err};
}

std::filesystem::path write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(CompanionExit, EachFatalStartFailureHasItsCodeAndReason) {
  ScopedTmpdir tmp;
  // Something already listens here: the front cannot.
  LocalHttpServer busy;
  busy.start();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* reason;
  };
  const std::filesystem::path fifo = tmp.path() / "config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto ini = [&](const char* name, const commands::Settings& settings) {
    return write(tmp.path() / name, commands::render_proxy_config(settings)).string();
  };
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
    EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
  }
}

}  // namespace
}  // namespace tenvar::testing
