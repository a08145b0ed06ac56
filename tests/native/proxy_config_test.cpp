/*
 * Tests the writing of the tunnel client's INI config. render_proxy_config turns a Settings map
 * into fixed text, and write_proxy_config renders it, checks or picks a private working folder,
 * sweeps stale client files there, replaces the file through a hidden staging file and records its
 * path in the ProxyManager. The WriteProxyConfig fixture gives each test its own temporary root
 * and a manager with no path yet, and folder() is where the config is expected unless a test makes
 * that place unusable. Expected texts are built from defaults_text() by exact replace() edits, so
 * each case states only what differs from the defaults.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <fstream>
#include <iterator>
#include <set>

#include "commands/proxy_config.hpp"
#include "commands/working_folder.hpp"
#include "platform/file.hpp"
#include "platform/instance_endpoint.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tmpdir.hpp"
#include "tenvar/build_settings.hpp"

namespace tenvar::commands {
namespace {

namespace fs = std::filesystem;

// The whole text render_proxy_config gives for empty settings: sections in a fixed order, each
// ended by a blank line except the last, with the default keys, host and time URL taken from the
// build settings so the test follows them. The bypass lines and the zrk section are absent because
// they appear only when asked for.
std::string defaults_text() {
  return std::string(
             "[security]\n"
             "totp_secret = \n"
             "key = ") +
         std::string(settings::k_default_ini_key) +
         "\n\n"
         "[client]\n"
         "local_host = 127.0.0.1\n"
         "local_port = 1080\n"
         "remote_host = " +
         std::string(settings::k_default_remote_host) +
         "\n"
         "remote_port = 8888\n\n"
         "[timeouts]\n"
         "connection = 60\n"
         "read = 30\n\n"
         "[logging]\n"
         "level = INFO\n\n"
         "[transport]\n"
         "retry_timeout_ms = 200\n\n"
         "[client_auth]\n"
         "key = " +
         std::string(settings::k_default_client_auth_key) +
         "\n\n"
         "[time]\n"
         "enabled = true\n"
         "url = " +
         std::string(settings::k_default_time_url) +
         "\n\n"
         "[vpn]\n"
         "mode = vpn\n"
         "tun_name = tun0\n"
         "tun_addr = 172.19.0.1/30\n"
         "tun_mtu = 1400\n"
         "tun_fd = -1\n"
         "dns_snoop = false\n"
         "sni_bypass = false\n";
}

// Only the first occurrence is replaced. A missing piece fails the running test, yet the text
// comes back unchanged, so the comparison that follows also fails and shows the difference. "key =
// " occurs in both [security] and [client_auth], so callers add the default value to pick the line
// they mean.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// Appended after the last defaults line when zrk_enabled is exactly "true": a blank line, then
// every zrk key with unset strings left empty, limit_mb 0 and socks_port 10808.
const std::string k_zrk_defaults =
    "\n[zrk]\nenabled = true\nsub = \nhwid = \ndevice = \nserver = \nlimit_mb = 0\n"
    "socks_port = 10808\n";

// The cases show that values are copied verbatim with no trimming or checking (a port of "abc", a
// host with spaces, "p=w;#"), that setting names differ from INI keys (key_auth fills the
// [client_auth] key, vpn_mode fills [vpn] mode, zrk_ names fill the zrk section), that names are
// matched case-sensitively, that bypass lines follow tun_fd only when non-empty, and that "True",
// " true" or "" leave the zrk section out.
TEST(ProxyConfigText, FollowsTheFixedTable) {
  const std::string base = defaults_text();
  const struct {
    const char* name;
    Settings settings;
    std::string expected;
  } cases[] = {
      {"all defaults", {}, base},
      {"empty values stay empty",
       {{"remote_port", ""}, {"totp_secret", ""}},
       replace(base, "remote_port = 8888\n", "remote_port = \n")},
      {"values verbatim",
       {{"remote_host", " 10.0.0.1 "}, {"read", "abc"}, {"key_auth", "p=w;#"}},
       replace(replace(replace(base, "read = 30", "read = abc"),
                       "remote_host = " + std::string(settings::k_default_remote_host),
                       "remote_host =  10.0.0.1 "),
               "key = " + std::string(settings::k_default_client_auth_key), "key = p=w;#")},
      {"bypass lists when present and not empty",
       {{"bypass", R"(["1.2.3.4","5.6.7.0/24"])"}, {"bypass_domains", R"(["a.example"])"}},
       replace(base, "tun_fd = -1\n",
               "tun_fd = -1\nbypass = [\"1.2.3.4\",\"5.6.7.0/24\"]\n"
               "bypass_domains = [\"a.example\"]\n")},
      {"empty bypass lists leave their lines out", {{"bypass", ""}, {"bypass_domains", ""}}, base},
      {"zrk section on exact true", {{"zrk_enabled", "true"}}, base + k_zrk_defaults},
      {"zrk values",
       {{"zrk_enabled", "true"},
        {"zrk_sub", "s"},
        {"zrk_hwid", "h"},
        {"zrk_device", "d"},
        {"zrk_server", "v"},
        {"zrk_limit_mb", "5"},
        {"zrk_socks_port", "1"},
        {"vpn_mode", "proxy"},
        {"local_port", "10808"}},
       replace(replace(base, "mode = vpn", "mode = proxy"), "local_port = 1080\n",
               "local_port = 10808\n") +
           "\n[zrk]\nenabled = true\nsub = s\nhwid = h\ndevice = d\nserver = v\nlimit_mb = 5\n"
           "socks_port = 1\n"},
      {"zrk off for True", {{"zrk_enabled", "True"}, {"zrk_sub", "s"}}, base},
      {"zrk off for blank before", {{"zrk_enabled", " true"}}, base},
      {"zrk off for empty", {{"zrk_enabled", ""}}, base},
      {"unknown keys ignored", {{"Remote_host", "x"}, {"enabled", "x"}, {"zrk_other", "x"}}, base},
  };
  for (const auto& c : cases) EXPECT_EQ(render_proxy_config(c.settings), c.expected) << c.name;
}

class WriteProxyConfig : public ::testing::Test {
 protected:
  fs::path folder() const { return tmp.work(); }
  // Reads the file as raw bytes; a path that cannot be opened gives an empty string rather than
  // failing the test.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Every write in a test goes through the same manager, so later writes see the path an earlier
  // one remembered.
  Result<nlohmann::json> write(Settings settings) {
    return write_proxy_config(ProxyConfig{std::move(settings)}, manager);
  }

  testing::ScopedTmpdir tmp;
  ProxyManager manager;
};

TEST_F(WriteProxyConfig, CreatesTheFolderWritesPrivatelyAndRemembersThePath) {
  testing::LogCapture logs;
  // The setting named key fills the [security] key, while vpn_mode fills [vpn] mode.
  auto result = write({{"vpn_mode", "proxy"}, {"key", "secret"}});
  ASSERT_TRUE(result) << result.error();
  fs::path path = folder() / "proxy_config.ini";
  EXPECT_EQ(result->dump(), nlohmann::json({{"message", "Конфиг успешно сгенерирован"},
                                            {"path", path.string()},
                                            {"success", true}})
                                .dump());
  // nlohmann::json keeps object keys sorted, so "message" sits right after the opening brace, at
  // offset 1, ahead of "path" and "success".
  EXPECT_EQ(result->dump().find("\"message\""), 1u) << "keys go out sorted";
  EXPECT_EQ(manager.config_path(), path);
  EXPECT_EQ(read(path),
            replace(replace(defaults_text(), "mode = vpn", "mode = proxy"),
                    "key = " + std::string(settings::k_default_ini_key), "key = secret"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the client's keys";
  // lstat rather than stat, so a link at the folder's name would show as a link and not as its
  // target.
  ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is the user's alone";
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Exactly three lines: the setting names without their values, the saved path, and a summary of
  // mode, port and host. The loop after them checks that the value of key appears in none of them.
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      R"(tenvar_win::commands info Generating proxy config with settings: ["key","vpn_mode"])");
  EXPECT_EQ(lines[1], "tenvar_win::commands info Config saved to: " + path.string());
  EXPECT_EQ(lines[2], "tenvar_win::commands info vpn_mode=proxy, local_port=1080, remote_host=" +
                          std::string(settings::k_default_remote_host));
  for (const auto& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// Each write renders only its own settings, so nothing from the first call survives into the
// second file, and the remembered path stays the same.
TEST_F(WriteProxyConfig, SecondCallReplacesTheFirstFileAtTheSamePath) {
  ASSERT_TRUE(write({{"remote_host", "first"}}));
  auto second = write({{"local_port", "9"}});
  ASSERT_TRUE(second);
  EXPECT_EQ(manager.config_path(), folder() / "proxy_config.ini");
  std::string text = read(folder() / "proxy_config.ini");
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("local_port = 9\n"), std::string::npos);
}

// Of the entries made here, the expected listing drops six: proxy_config, proxy_config.ini.bak,
// proxy_configX, proxy_stdout.log, proxy_stderr.log and the link proxy_config_link. Names with
// another case, a suffix after the log names, another prefix, the kx_ logs, zrk_traffic.json and
// the directory stay.
TEST_F(WriteProxyConfig, SweepsOnlyStaleTunnelClientFiles) {
  // The folder is made before the first write so the stale files can be placed in it.
  tmp.make_work();
  auto touch = [&](const char* name) { std::ofstream(folder() / name) << "x"; };
  for (const char* name :
       {"proxy_config", "proxy_config.ini.bak", "proxy_configX", "proxy_stdout.log",
        "proxy_stderr.log", "Proxy_stdout.log", "proxy_stdout.log.1", "kx_stdout.log",
        "kx_stderr.log", "zrk_traffic.json", "xproxy_config"})
    touch(name);
  fs::create_directories(folder() / "proxy_config_dir");
  fs::create_symlink(folder() / "kx_stdout.log", folder() / "proxy_config_link");

  testing::LogCapture logs;
  ASSERT_TRUE(write({}));

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"proxy_config.ini", "Proxy_stdout.log",
                                         "proxy_stdout.log.1", "kx_stdout.log", "kx_stderr.log",
                                         "zrk_traffic.json", "xproxy_config", "proxy_config_dir"}));
  EXPECT_EQ(read(folder() / "kx_stdout.log"), "x") << "a link's target is not deleted";
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  // The first line is the one announcing the settings; the second reports the sweep with its
  // count, 6 for the entries listed above.
  EXPECT_EQ(lines[1],
            "tenvar_win::commands info [connect] подметено 6 файлов в " + folder().string());
}

// Any setting the file carries is refused if it contains a line feed or carriage return anywhere,
// with a message naming the setting. The file written first shows that a refused write neither
// replaces the config nor sweeps. The last write passes because a key the renderer ignores, or a
// zrk value while zrk is off, never reaches the file.
TEST_F(WriteProxyConfig, RefusesLineBreaksAndNulAndWritesNothing) {
  ASSERT_TRUE(write({}));
  fs::path path = folder() / "proxy_config.ini";
  const std::string before = read(path);
  for (const char* bad : {"1.2.3.4\n[zrk]", "a\rb", "x\n"}) {
    auto result = write({{"remote_host", bad}});
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error(),
        "Invalid config value for remote_host: line breaks and NUL characters are not allowed");
  }
  // The length argument keeps the embedded NUL, which constructing from the literal alone would
  // stop at.
  auto nul = write({{"zrk_enabled", "true"}, {"zrk_sub", std::string("a\0b", 3)}});
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().find("zrk_sub"), std::string::npos);
  EXPECT_EQ(read(path), before) << "nothing written, nothing swept";
  // A value the file never carries cannot inject anything.
  EXPECT_TRUE(write({{"unknown", "a\nb"}, {"zrk_sub", "x\ny"}}));
}

// The folder that will hold the keys must be the user's alone; one of the
// user's own that is not (a link, left open) is refused, never used.
// Something already there is not created anew, so it fails as the write.
TEST_F(WriteProxyConfig, AWorkingFolderOthersCouldReachIsRefusedAndNothingWritten) {
  // Each case puts something other than a private folder at the working folder's path, and the
  // expected reason gives what was found; modes are octal and compared against 700.
  const struct {
    const char* name;
    void (*prepare)(const fs::path& folder, const fs::path& root);
    std::string reason;
  } cases[] = {
      {"a file", [](const fs::path& f, const fs::path&) { std::ofstream(f) << "x"; },
       "is not a folder"},
      {"a link to a private folder",
       [](const fs::path& f, const fs::path& root) {
         // The link's target is itself private and the user's, so the refusal comes from the link
         // and not from what it points to.
         fs::create_directories(root / "elsewhere");
         fs::permissions(root / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(root / "elsewhere", f);
       },
       "is a symbolic link"},
      {"open to everyone",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         // Setting the bits after the folder exists makes them exact, since the umask trims only
         // what create_directory sets.
         fs::permissions(f, fs::perms::all);
       },
       "is open to other users (mode 777, expected 700)"},
      {"open to the group",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
       },
       "is open to other users (mode 750, expected 700)"},
  };
  // Each case takes its own temporary root and a fresh manager, so no folder or remembered path
  // carries over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTmpdir own;
    c.prepare(own.work(), own.path());
    ProxyManager fresh;
    auto result = write_proxy_config(ProxyConfig{}, fresh);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Failed to write config file: folder " + own.work().string() + " " + c.reason);
    EXPECT_FALSE(fresh.config_path().has_value());
    EXPECT_FALSE(fs::exists(own.path() / "elsewhere" / "proxy_config.ini"));
    std::error_code ec;
    // The error_code overload is used because in the "a file" case the path runs through a regular
    // file, where the throwing overload would raise instead of answering false.
    EXPECT_FALSE(fs::exists(own.work() / "proxy_config.ini", ec));
  }
}

// Another user who made the folder's name first stops nothing: the config
// goes into a folder of the user's alone, the one every user of the working
// folder (and the single-instance endpoint) takes for the rest of the run.
TEST_F(WriteProxyConfig, AWorkingFolderAnotherUserTookGivesWayToOneOfTheUsersOwn) {
  // The folder is made first and handed to a uid and gid other than the test's; the assertion
  // needs the chown to succeed.
  const fs::path taken = tmp.make_work();
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  auto result = write({{"key", "secret"}});
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(manager.config_path().has_value());
  // The replacement folder is a sibling of the taken one, owned by the effective user with mode
  // 700. After the write, working_folder, ensure_working_folder and the endpoint path all return
  // it, and a later write reuses it.
  const fs::path own = manager.config_path()->parent_path();
  EXPECT_NE(own, taken);
  EXPECT_EQ(own.parent_path(), taken.parent_path());
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(taken)) << "the key went into the other user's folder";
  EXPECT_EQ(working_folder(), own);
  EXPECT_EQ(ensure_working_folder().value(), own);
  EXPECT_EQ(platform::user_endpoint_path("x").parent_path(), own);
  ASSERT_TRUE(write({{"key", "again"}}));
  EXPECT_EQ(manager.config_path(), own / "proxy_config.ini");
}

TEST_F(WriteProxyConfig, TheUsersRuntimeFolderIsPreferredWhenItIsTheirsAlone) {
  const fs::path runtime = tmp.path() / "run";
  fs::create_directories(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // Mode 701 lets others pass through the runtime folder, which is enough for it to be passed over
  // in favour of the usual working folder.
  fs::permissions(runtime, fs::perms::owner_all | fs::perms::others_exec);
  auto shared = write({});
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(manager.config_path(), folder() / "proxy_config.ini")
      << "an open runtime folder is not used";

  // At 700 the runtime folder is the user's alone, and the config goes into a tenvar folder inside
  // it.
  fs::permissions(runtime, fs::perms::owner_all);
  auto own = write({});
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(manager.config_path(), runtime / "tenvar" / "proxy_config.ini");
  ::unsetenv("XDG_RUNTIME_DIR");
}

// The file is replaced, never rewritten in place: a reader (the running
// client, or a run killed mid-write) never sees a part, and a link planted at
// its name is replaced rather than followed.
TEST_F(WriteProxyConfig, TheFileIsReplacedWholeAndALinkAtItsNameIsNotFollowed) {
  ASSERT_TRUE(write({{"remote_host", "first"}}));
  const fs::path path = folder() / "proxy_config.ini";
  // This stream stays open on the first file. Its old text is still readable after the second
  // write only if that write made a new file and renamed it over the name, since truncating in
  // place would empty what the open stream reads.
  std::ifstream old_reader(path, std::ios::binary);
  ASSERT_TRUE(old_reader);
  ASSERT_TRUE(write({{"remote_host", "second"}}));
  std::string old_text((std::istreambuf_iterator<char>(old_reader)),
                       std::istreambuf_iterator<char>());
  EXPECT_NE(old_text.find("remote_host = first\n"), std::string::npos)
      << "the old file was truncated under its reader";
  EXPECT_NE(read(path).find("remote_host = second\n"), std::string::npos);

  // A link planted at the config's name pointing outside: the write replaces the link with a
  // regular file, and the target keeps its content.
  const fs::path outside = tmp.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::remove(path);
  fs::create_symlink(outside, path);
  ASSERT_TRUE(platform::write_private_file(path, "[security]\n"));
  EXPECT_EQ(read(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read(path), "[security]\n");
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder())) left.insert(entry.path().filename());
  EXPECT_EQ(left, std::set<std::string>{"proxy_config.ini"}) << "no staging file stays behind";
}

// The INI is replaced by a rename over it, never deleted first: a reader
// polling while it is rewritten finds one whole version or the other.
TEST_F(WriteProxyConfig, AReaderNeverFindsTheFileMissingOrPartWhileItIsRewritten) {
  const Settings first{{"remote_host", "first"}};
  // A 64 KiB host makes each write long enough for the polling reader to land inside one.
  const Settings second{{"remote_host", std::string(64 * 1024, 's')}};
  ASSERT_TRUE(write(first));
  const fs::path path = folder() / "proxy_config.ini";
  const std::string texts[] = {render_proxy_config(first), render_proxy_config(second)};

  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds write the long text first, so the file changes on every round from the short one
    // it starts with.
    for (int i = 0; i < 300; ++i) (void)write(i % 2 == 0 ? second : first);
    done = true;
  });
  // Every read must open the file and find one of the two whole renderings; reads above zero
  // confirms the loop ran while the writer was busy.
  int reads = 0, missing = 0, partial = 0;
  while (!done) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      ++missing;
      continue;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (text != texts[0] && text != texts[1]) ++partial;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(partial, 0);
  EXPECT_GT(reads, 0);
}

// A write killed midway leaves its hidden staging file; the next write
// removes it, and nothing else that merely looks like one.
TEST_F(WriteProxyConfig, WhatAKilledWriteLeftIsRemovedByTheNextWrite) {
  ASSERT_TRUE(write({}));
  const fs::path path = folder() / "proxy_config.ini";
  // A 256 MiB payload keeps the child's staging file in place long enough to be seen and killed.
  const std::string big(256 * 1024 * 1024, 'x');
  auto staged = [&]() -> std::optional<fs::path> {
    for (const auto& entry : fs::directory_iterator(folder()))
      if (entry.path().filename().string().starts_with(".proxy_config.ini.")) return entry.path();
    return std::nullopt;
  };
  // The child writes and leaves through _exit, which skips exit handlers so the test framework
  // does not run its teardown in the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)platform::write_private_file(path, big);
    ::_exit(0);
  }
  std::optional<fs::path> leftover;
  while (!leftover) {
    leftover = staged();
    int status = 0;
    // With WNOHANG, waitpid returns the child's pid only once it has ended, so the loop stops
    // waiting if the write finished before its staging file was seen.
    if (!leftover && ::waitpid(child, &status, WNOHANG) == child) break;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(leftover) << "the write ended before it could be killed";
  ASSERT_TRUE(fs::exists(*leftover));

  const fs::path outside = tmp.path() / "outside";
  std::ofstream(outside) << "keep";
  auto touch = [](const fs::path& file) { std::ofstream(file) << "x"; };
  // Names the sweep must keep: suffixes of three or seven characters or with a hyphen, another
  // base name, an extra leading dot, and a match outside the folder; with the directory and the
  // link below, the expectations leave only a regular file named ".proxy_config.ini." plus six
  // letters or digits to be removed.
  const std::vector<fs::path> look_alikes{
      folder() / ".proxy_config.ini.tmp",     folder() / ".proxy_config.ini.abcdefg",
      folder() / ".proxy_config.ini.ab-def",  folder() / ".kx_stdout.log.ABC123",
      folder() / "..proxy_config.ini.ABC123", tmp.path() / ".proxy_config.ini.ABC123"};
  for (const auto& file : look_alikes) touch(file);
  fs::create_directories(folder() / ".proxy_config.ini.DIR123");
  fs::create_symlink(outside, folder() / ".proxy_config.ini.LNK123");

  testing::LogCapture logs;
  ASSERT_TRUE(write({{"remote_host", "after"}}));
  EXPECT_FALSE(fs::exists(*leftover));
  for (const auto& file : look_alikes) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::is_directory(folder() / ".proxy_config.ini.DIR123"));
  EXPECT_TRUE(fs::is_symlink(folder() / ".proxy_config.ini.LNK123"));
  EXPECT_EQ(read(outside), "keep");
  EXPECT_NE(read(path).find("remote_host = after\n"), std::string::npos);
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  // The count is 1: only what the killed write left behind.
  EXPECT_EQ(lines[1],
            "tenvar_win::commands info [connect] подметено 1 файлов в " + folder().string());
}

// TMPDIR points below a regular file, so the temp folder cannot be made; rfind at offset 0 checks
// the error starts with the given prefix, and no path is remembered.
TEST_F(WriteProxyConfig, UncreatableFolderFailsBeforeAnything) {
  ::setenv("TMPDIR", (tmp.path() / "file" / "below").c_str(), 1);
  std::ofstream(tmp.path() / "file") << "x";
  auto result = write({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("Failed to create temp dir: ", 0), 0u) << result.error();
  EXPECT_FALSE(manager.config_path().has_value());
}

}  // namespace
}  // namespace tenvar::commands
