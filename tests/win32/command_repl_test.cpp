// The command driver under Windows: the real dispatcher, the real commands
// and the fake tunnel client installed beside it as proxy-client.exe.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/device_identity.hpp"
#include "platform/host_name.hpp"
#include "repl_child.hpp"
#include "win_support.hpp"

namespace tenvar::win32_testing {
namespace {

using nlohmann::json;

// Shared tunnel settings with a host from the documentation address range; the tests compare it
// against the server the status answers report.
const json k_settings = {{"host", "192.0.2.9"}, {"port", "443"},       {"key", "k"},
                         {"proxy", false},      {"proxyPort", "1080"}, {"mode", "vpn"}};

TEST(Win32CommandRepl, AnswersReadCommandsAndRefusesWhatIsNotACommand) {
  ScratchFolder temp;
  ReplChild repl(temp.path());
  ASSERT_TRUE(repl.started());
  struct Case {
    std::string line;
    std::string answer;
  };
  // Each case is one request line and the exact answer line expected back; they are compared as
  // text, so key order, spacing and escaping all count.
  const Case cases[] = {
      {R"({"cmd":"get_vpn_status"})",
       R"({"ok":{"connected":false,"server":null,"protocol":"proxy-client","bytes_up":0,)"
       R"("bytes_down":0,"connected_since":null}})"},
      {R"({"cmd":"get_logs","args":{}})", R"({"ok":{"logs":[]}})"},
      {R"({"cmd":"clear_logs"})", R"({"ok":{"message":"Логи очищены","success":true}})"},
      {R"({"cmd":"get_traffic_stats"})", R"({"ok":{"bytes_up":0,"bytes_down":0}})"},
      {R"({"cmd":"get_traffic"})", R"({"ok":{"bytes_up":0,"bytes_down":0}})"},
      {R"({"cmd":"ping_server","args":{"host":"5"}})",
       R"({"ok":{"host":"5","ping_ms":50,"success":true}})"},
      {R"({"cmd":"get_proxy_status"})", R"({"ok":{"pid":null,"running":false}})"},
      {R"({"cmd":"Get_logs"})", R"({"err":"command Get_logs not found"})"},
      {R"({"cmd":"no_such_command","args":{"x":1}})",
       R"({"err":"command no_such_command not found"})"},
      {R"({"cmd":"open_external","args":{"url":"ftp://example.org/"}})",
       R"({"err":"Поддерживаются только http(s):// и mailto: ссылки"})"},
      {R"([1,2])", R"({"err":"malformed request: expected a JSON object per line"})"},
      {R"({"cmd":7})", R"({"err":"malformed request: `cmd` must be a string"})"},
      {R"({"cmd":"stop_proxy_client"})",
       R"({"ok":{"message":"proxy-client.exe не был запущен","success":true}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(repl.call_line(c.line).value_or("<none>"), c.answer);

  // The list of servers is expected to hold exactly one entry, on port 8888.
  auto servers = repl.call("get_available_servers");
  ASSERT_EQ(servers["ok"].size(), 1u) << servers;
  EXPECT_EQ(servers["ok"][0]["port"], 8888);
  // The registry tool and the system's SHA-1, reached through the dispatcher.
  const auto expected = commands::get_device_uuid();
  ASSERT_TRUE(expected);
  // Asked twice, the driver's id must both times equal the one computed in this process, so it is
  // stable across calls.
  EXPECT_EQ(repl.call("get_device_uuid")["ok"], *expected);
  EXPECT_EQ(repl.call("get_device_uuid")["ok"], *expected);
  // The driver must report the same host name as this test process.
  EXPECT_EQ(repl.call("get_device_name")["ok"]["name"], platform::host_name().value());
  EXPECT_EQ(repl.finish(), std::optional<DWORD>(0));
}

TEST(Win32CommandRepl, WritesTheConfigIntoItsWorkingFolderAndRunsTheClientOnIt) {
  ScratchFolder temp;
  ReplChild repl(temp.path());
  ASSERT_TRUE(repl.started());
  // Before any config exists, a start is refused with an error and nothing is run.
  EXPECT_EQ(repl.call("start_proxy_client", {{"settings", k_settings}})["err"],
            "Конфиг не сгенерирован. Вызовите generate_proxy_config сначала.");

  const json config = {{"settings", {{"remote_host", "192.0.2.9"}, {"local_port", "1081"}}}};
  auto written = repl.call("generate_proxy_config", {{"config", config}});
  ASSERT_EQ(written["ok"]["success"], true) << written;
  const std::filesystem::path path = written["ok"]["path"].get<std::string>();
  // The config is written into a tenvar folder under the scratch folder the driver was given.
  EXPECT_EQ(path, temp.path() / "tenvar" / "proxy_config.ini");
  const std::string text = read_file(path);
  // Each key is searched as a whole "name = value" line with newlines on both sides, so a partial
  // match or a first-line key would not pass.
  EXPECT_NE(text.find("\nremote_host = 192.0.2.9\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nlocal_port = 1081\n"), std::string::npos) << text;

  auto started = repl.call("start_proxy_client", {{"settings", k_settings}});
  ASSERT_TRUE(started["ok"]["pid"].is_number_unsigned()) << started;
  const auto pid = started["ok"]["pid"];
  // While the client runs, the status carries a null exit_code beside the pid; after the stop the
  // status drops exit_code altogether.
  EXPECT_EQ(repl.call("get_proxy_status")["ok"],
            json({{"exit_code", nullptr}, {"pid", pid}, {"running", true}}));
  EXPECT_EQ(repl.call("get_vpn_status")["ok"]["server"], "192.0.2.9");
  // A second start while the client runs is refused.
  EXPECT_EQ(repl.call("start_proxy_client", {{"settings", k_settings}})["err"],
            "Proxy client уже запущен");
  // The fake prints its arguments, one per line (CR LF here): the client got
  // the written config as one argument.
  const auto log = path.parent_path() / "proxy_stdout.log";
  // The fake's output lands beside the config; the loop waits until enough bytes arrive, then the
  // text must match exactly, with the path as a single argument.
  const std::string expected_out = "-config\r\n" + path.string() + "\r\n";
  std::string out;
  EXPECT_TRUE(eventually([&] {
    out = read_file(log);
    return out.size() >= expected_out.size();
  })) << out;
  EXPECT_EQ(out, expected_out);

  // The client's handle is opened before the stop, so its end can still be waited on after the
  // driver lets it go.
  ProcessHandle client(static_cast<DWORD>(pid.get<std::uint32_t>()), SYNCHRONIZE);
  ASSERT_NE(client.handle, nullptr);
  EXPECT_EQ(repl.call_line(R"({"cmd":"stop_proxy_client"})").value_or("<none>"),
            R"({"ok":{"message":"proxy-client.exe успешно остановлен","success":true}})");
  EXPECT_TRUE(client.ended_within(30000));
  EXPECT_EQ(repl.call("get_proxy_status")["ok"], json({{"pid", nullptr}, {"running", false}}));
  EXPECT_EQ(repl.finish(), std::optional<DWORD>(0));
}

// The application ended from outside: the tunnel client it started goes too.
TEST(Win32CommandRepl, TheStartedClientDiesWhenTheDriverIsKilled) {
  ScratchFolder temp;
  ReplChild repl(temp.path());
  ASSERT_TRUE(repl.started());
  ASSERT_EQ(repl.call("generate_proxy_config",
                      {{"config", {{"settings", json::object()}}}})["ok"]["success"],
            true);
  auto started = repl.call("start_proxy_client", {{"settings", k_settings}});
  ASSERT_TRUE(started["ok"]["pid"].is_number_unsigned()) << started;
  ProcessHandle client(static_cast<DWORD>(started["ok"]["pid"].get<std::uint32_t>()),
                       SYNCHRONIZE | PROCESS_TERMINATE);
  ASSERT_NE(client.handle, nullptr);
  ASSERT_FALSE(client.ended_within(0));

  // Killing the driver from outside gives it no chance to stop the client itself; only the
  // kill-on-close job can end the client.
  ASSERT_TRUE(::TerminateProcess(repl.process(), 1));
  ASSERT_EQ(::WaitForSingleObject(repl.process(), 30000), WAIT_OBJECT_0);
  const bool ended = client.ended_within(30000);
  // A client that outlived the driver is killed here so it does not linger past the test.
  if (!ended) ::TerminateProcess(client.handle, 1);
  EXPECT_TRUE(ended) << "the kill-on-close job must take the client with the driver";
}

}  // namespace
}  // namespace tenvar::win32_testing
