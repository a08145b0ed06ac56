// Links and the device identifier with the desktop tools faked beside the
// test: rundll32.exe records what it was handed, reg.exe answers from the
// environment (tests/fixtures/fake_desktop_tools.cpp).

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "commands/device_identity.hpp"
#include "commands/external_links.hpp"
#include "support/device_uuid_cases.hpp"
#include "support/log_capture.hpp"
#include "win_support.hpp"

namespace tenvar::commands {
namespace {

using win32_testing::eventually;
using win32_testing::read_file;
using win32_testing::ScratchFolder;

// The fake desktop tools started by the code under test read their instructions from this
// process's environment.
void set_env(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableA(name.c_str(), value.c_str());
}
// A null value makes SetEnvironmentVariableA delete the variable rather than set it empty.
void unset_env(const std::string& name) { ::SetEnvironmentVariableA(name.c_str(), nullptr); }

using testing::log_lines;

TEST(Win32OpenExternal, HandsTheLinkToRundll32AsOneArgument) {
  // The first link holds spaces, quotes, a backslash before a quote and a trailing backslash,
  // which naive quoting would split or alter.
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
    // Tells the fake opener where to record; cleared right after the call so later tests record
    // nothing.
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
      // Waits only until enough bytes are there; a longer file then fails the equality below.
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
  // An upper-case scheme, a leading space, a file link and a one-slash scheme are each refused, so
  // the prefix check is exact and case-sensitive.
  for (const char* url : {"HTTPS://example.com", " https://x", "file:///C:/x", "https:/"}) {
    auto refused = open_external(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "Поддерживаются только http(s):// и mailto: ссылки");
  }
  unset_env("TENVAR_FAKE_OPENER_RECORD");
  // Refusal comes before logging and before the opener runs: no lines and no record file.
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(record));
}

// The registry tool's own layout, CR LF included.
class Win32DeviceUuidFromFakeRegistry : public testing::DeviceUuidCases {
 protected:
  // The fake reg.exe prints this text as its answer for the value: a blank line, the key line,
  // then name, type and data.
  void set(const char* name, const char* data) override {
    set_env(std::string("TENVAR_FAKE_REG_") + name,
            std::string("\r\nHKEY_LOCAL_MACHINE\\X\r\n    ") + name + "    REG_SZ    " + data +
                "\r\n\r\n");
  }
  // Without its variable the fake answers as if the value were missing.
  void unset(const char* name) override { unset_env(std::string("TENVAR_FAKE_REG_") + name); }
};

TEST_F(Win32DeviceUuidFromFakeRegistry, TheToolBesideTheExecutableIsTheOneAsked) {
  expect_derived_from_whichever_values_are_there();
}

TEST_F(Win32DeviceUuidFromFakeRegistry, NeitherValueMeansRandomWithAWarning) {
  expect_random_with_a_warning_without_values();
}

TEST_F(Win32DeviceUuidFromFakeRegistry, ARandomSourceThatFailsIsAClearErrorNotAnAbort) {
  expect_a_failing_random_source_to_be_an_error();
}

}  // namespace
}  // namespace tenvar::commands
