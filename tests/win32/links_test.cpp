// Links and the device identifier with the desktop tools faked beside the
// test: rundll32.exe records what it was handed, reg.exe answers from the
// environment (tests/fixtures/fake_desktop_tools.cpp).

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "commands/device_identity.hpp"
#include "commands/external_links.hpp"
#include "support/log_capture.hpp"
#include "win_support.hpp"

namespace tenvar::commands {
namespace {

using win32_testing::eventually;
using win32_testing::read_file;
using win32_testing::ScratchFolder;

void set_env(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableA(name.c_str(), value.c_str());
}
void unset_env(const std::string& name) { ::SetEnvironmentVariableA(name.c_str(), nullptr); }

using testing::log_lines;

TEST(Win32OpenExternal, HandsTheLinkToRundll32AsOneArgument) {
  const std::string urls[] = {
      "https://example.com/a b \"quoted\" \\\" x\\",
      "mailto:team@example.com",
      "http://",
      "https://example.com/%20?q=1&r=2",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    ScratchFolder folder;
    const auto record = folder.path() / "opened.txt";
    set_env("TENVAR_FAKE_OPENER_RECORD", record.string());
    testing::LogCapture logs;
    auto opened = open_external(url);
    unset_env("TENVAR_FAKE_OPENER_RECORD");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->dump(), R"({"success":true})");
    // Not waited for: the opener records on its own time, in text mode.
    const std::string expected = "argc=2\r\nurl.dll,FileProtocolHandler\r\n" + url + "\r\n";
    std::string text;
    EXPECT_TRUE(eventually([&] {
      text = read_file(record);
      return text.size() >= expected.size();
    }));
    EXPECT_EQ(text, expected);
    EXPECT_EQ(log_lines(logs).front(), "tenvar_win::commands info Opening external URL: " + url);
  }
}

TEST(Win32OpenExternal, ARefusedLinkStartsNothingAndLogsNothing) {
  ScratchFolder folder;
  const auto record = folder.path() / "opened.txt";
  set_env("TENVAR_FAKE_OPENER_RECORD", record.string());
  testing::LogCapture logs;
  for (const char* url : {"HTTPS://example.com", " https://x", "file:///C:/x", "https:/"}) {
    auto refused = open_external(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "Поддерживаются только http(s):// и mailto: ссылки");
  }
  unset_env("TENVAR_FAKE_OPENER_RECORD");
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(record));
}

const Uuid k_namespace{'T', 'E', 'N', 'V', 'A', 'R', 'D', 'E',
                       'V', 'I', 'C', 'E', 'U', 'U', 'I', 'D'};

class Win32DeviceUuidFromFakeRegistry : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    unset_env("TENVAR_FAKE_REG_MachineGuid");
    unset_env("TENVAR_FAKE_REG_InstallDate");
  }
  // The registry tool's own layout, CR LF included.
  static void set(const char* name, const char* data) {
    set_env(std::string("TENVAR_FAKE_REG_") + name,
            std::string("\r\nHKEY_LOCAL_MACHINE\\X\r\n    ") + name + "    REG_SZ    " + data +
                "\r\n\r\n");
  }
  static std::string uuid() { return get_device_uuid().value()["uuid"].get<std::string>(); }
};

TEST_F(Win32DeviceUuidFromFakeRegistry, TheToolBesideTheExecutableIsTheOneAsked) {
  set("MachineGuid", "3f2a9c1e-8d4b-4e6f-a1b2-c3d4e5f60718");
  set("InstallDate", "0x5f3e2a1b");
  EXPECT_EQ(uuid(), "96f05e83-e030-5567-90ac-cb5c7540ab46");
  EXPECT_EQ(uuid(), uuid()) << "stable across calls";
  unset_env("TENVAR_FAKE_REG_MachineGuid");
  set("InstallDate", "0x1");
  EXPECT_EQ(uuid(), "ae22e7ca-fb09-5d27-9da8-01a018307ff3");
}

TEST_F(Win32DeviceUuidFromFakeRegistry, NeitherValueMeansRandomWithAWarning) {
  testing::LogCapture logs;
  std::set<std::string> seen;
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 3; ++i) {
    const std::string u = uuid();
    EXPECT_TRUE(std::regex_match(u, v4)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(log_lines(logs).front().starts_with(
      "tenvar_win::commands warning Registry-based UUID unavailable, generated random: "));

  auto broken = [](std::uint8_t*, std::size_t) { return false; };
  auto answer = get_device_uuid(broken);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Не удалось создать UUID устройства: системный источник случайных чисел недоступен");
  set("MachineGuid", "abc");
  auto derived = get_device_uuid(broken);
  ASSERT_TRUE(derived) << derived.error();
  EXPECT_EQ((*derived)["uuid"], uuid_text(*uuid_v5(k_namespace, "abc|")));
}

}  // namespace
}  // namespace tenvar::commands
