/*
 * Exercises the device and link commands: opening links only for web and mail prefixes, reading
 * one value out of registry-tool text, deriving a version-5 UUID, reporting the host name, and the
 * reg tool that answers machine values. Link opening runs a fake opener, picked by an environment
 * variable, that writes its argument count and arguments to a file. The test polls that file
 * because the command returns before the opener is done. The registry cases feed a fake reg
 * through one environment variable per value name, and the shared UUID cases drive it through set
 * and unset.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "commands/device_identity.hpp"
#include "commands/external_links.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "support/device_uuid_cases.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::commands {
namespace {

// An unopenable path gives an empty string, so the polling loop below treats a missing record as
// not yet written.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OpenExternal, AcceptsOnlyWebAndMailPrefixes) {
  const struct {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://", true},
      {"http://", true},
      {"mailto:", true},
      {"https://example.com/a b \"c\"", true},
      {"mailto:team@example.com", true},
      {"HTTPS://example.com", false},
      {"Http://example.com", false},
      {" https://example.com", false},
      {"ftp://example.com", false},
      {"file:///etc/passwd", false},
      {"tel:+100", false},
      {"javascript:alert(1)", false},
      {"http:/x", false},
      {"https:/", false},
      {"mailto", false},
      {"", false},
  };
  // Matching is exact and case-sensitive on the start of the text: a bare prefix passes, while a
  // leading blank, upper case, other schemes and a near miss such as "http:/x" fail.
  for (const auto& c : cases) EXPECT_EQ(is_openable_link(c.url), c.accepted) << c.url;
  // A refused scheme comes back as an error value carrying a fixed message, not as a spawned
  // opener.
  auto refused = open_external("ftp://example.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Поддерживаются только http(s):// и mailto: ссылки");
}

TEST(OpenExternal, HandsTheLinkToTheOpenerAsOneArgument) {
  testing::ScopedTmpdir tmp;
  auto record = tmp.path() / "opened.txt";
  ::setenv("TENVAR_FAKE_OPENER_RECORD", record.c_str(), 1);
  // Blanks, quotes and shell syntax in the URL let the record show that the link reaches the
  // opener unsplit and unexpanded, as its only argument.
  const std::string url = "https://example.com/a b \"quoted\" $(id) ;x";
  testing::LogCapture logs;
  auto opened = open_external(url);
  ASSERT_TRUE(opened) << opened.error();
  // The reply is the bare success object, sent without waiting for the opener.
  EXPECT_EQ(opened->dump(), R"({"success":true})");
  // Not waited for: the opener records on its own time.
  for (int i = 0; i < 500 && read_file(record).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The record holds the argument count on its first line and the argument itself on the next, so
  // a split or rewritten link changes both.
  EXPECT_EQ(read_file(record), "argc=1\n" + url + "\n");
  // The first captured log line carries the module target, the level and the full URL.
  EXPECT_EQ(logs.lines().front(), "tenvar_win::commands info Opening external URL: " + url);
}

TEST(RegOutput, ReturnsTheThirdFieldOfTheFirstExactLine) {
  const struct {
    const char* output;
    std::optional<std::string> expected;
  } cases[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
       "    MachineGuid    REG_SZ    3f2a9c1e-8d4b\r\n\r\n",
       "3f2a9c1e-8d4b"},
      {"MachineGuid REG_SZ\nMachineGuid REG_SZ second\n", "second"},
      {"machineguid REG_SZ lower\nMachineGuid\tREG_SZ\tright extra fields", "right"},
      {"MachineGuid REG_SZ with blanks inside", "with"},
      // U+3000 and U+00A0 separate fields like ASCII blanks.
      {"MachineGuid\xE3\x80\x80REG_SZ\xC2\xA0value", "value"},
      {"MachineGuid REG_SZ bad\xff", "bad\xEF\xBF\xBD"},
      {"MachineGuid REG_SZ last-line-no-newline", "last-line-no-newline"},
      {"", std::nullopt},
      {"Other REG_SZ x\n", std::nullopt},
  };
  // The first line whose first field equals the name exactly, and which has a third field,
  // supplies that third field alone. So "MachineGuid REG_SZ" with no data is skipped in favour of
  // the next line, a lower-case name never matches, and "with blanks inside" yields "with". Tabs
  // and the two Unicode blanks split fields. A stray invalid byte becomes U+FFFD, and empty text
  // or an absent name gives nullopt.
  for (const auto& c : cases)
    EXPECT_EQ(parse_reg_output(c.output, "MachineGuid"), c.expected) << c.output;
}

TEST(DeviceUuid, MatchesAnIndependentVersion5Derivation) {
  // Expected values computed with Python's uuid.uuid5(UUID(bytes=b"TENVARDEVICEUUID"), seed).
  const Uuid ns{'T', 'E', 'N', 'V', 'A', 'R', 'D', 'E', 'V', 'I', 'C', 'E', 'U', 'U', 'I', 'D'};
  EXPECT_EQ(uuid_text(*uuid_v5(ns, "3f2a9c1e-8d4b-4e6f-a1b2-c3d4e5f60718|0x5f3e2a1b")),
            "96f05e83-e030-5567-90ac-cb5c7540ab46");
  // The seeds join two parts with '|', and these two cover an empty part on either side.
  EXPECT_EQ(uuid_text(*uuid_v5(ns, "abc|")), "35b529e1-923e-54df-a12f-52efdfbdea8a");
  EXPECT_EQ(uuid_text(*uuid_v5(ns, "|0x1")), "ae22e7ca-fb09-5d27-9da8-01a018307ff3");
}

// The fake reg answers in the tool's layout with LF line ends.
class DeviceUuidFromRegistry : public testing::DeviceUuidCases {
 protected:
  // Builds text laid out like a reg query answer: a blank line, the key line, then the name, type
  // and data on an indented line, stored under a per-value variable for the fake to echo.
  void set(const char* name, const char* data) override {
    std::string line =
        std::string("\nHKEY_LOCAL_MACHINE\\X\n    ") + name + "    REG_SZ    " + data + "\n";
    ::setenv((std::string("TENVAR_FAKE_REG_") + name).c_str(), line.c_str(), 1);
  }
  // Removing the variable makes the fake answer as if the value did not exist.
  void unset(const char* name) override {
    ::unsetenv((std::string("TENVAR_FAKE_REG_") + name).c_str());
  }
};

// The shared cases set any mix of values through the two overrides above and check the derived
// UUID.
TEST_F(DeviceUuidFromRegistry, DerivesFromWhicheverValuesAreThere) {
  expect_derived_from_whichever_values_are_there();
}

TEST_F(DeviceUuidFromRegistry, FallsBackToRandomWithAWarning) {
  expect_random_with_a_warning_without_values();
}

// A failing random source must come back as an error result rather than end the process.
TEST_F(DeviceUuidFromRegistry, ARandomSourceThatFailsIsAClearErrorNotAnAbort) {
  expect_a_failing_random_source_to_be_an_error();
}

TEST(DeviceName, AnswersTheHostName) {
  // The command answers a JSON object whose "name" field holds the host name.
  auto name = get_device_name()["name"].get<std::string>();
  EXPECT_FALSE(name.empty());
  char expected[256] = {};
  ::gethostname(expected, sizeof expected - 1);
  EXPECT_EQ(name, expected);
}

TEST(RegTool, AnswersTheMachineValuesInTheToolsFormat) {
  // Runs the reg tool with both outputs piped; value() throws if waiting fails, so an unspawnable
  // tool cannot pass quietly.
  auto run = [](std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = REG_TOOL_PATH;
    options.args = std::move(args);
    options.out = platform::ToPipe{};
    options.err = platform::ToPipe{};
    auto child = platform::spawn(std::move(options));
    EXPECT_TRUE(child);
    return child->wait_with_output().value();
  };
  auto guid = run({"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
  ASSERT_EQ(guid.status, 0) << guid.err;
  auto value = parse_reg_output(guid.out, "MachineGuid");
  ASSERT_TRUE(value);
  // The tool derives MachineGuid from /etc/machine-id: its 32 hex characters, once the dashes are
  // removed, must match, and 32 plus four dashes makes the 36 checked below.
  std::string id = read_file("/etc/machine-id").substr(0, 32);
  std::string bare = *value;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  EXPECT_EQ(bare, id);
  EXPECT_EQ(value->size(), 36u);

  auto date =
      run({"query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "/v", "InstallDate"});
  // InstallDate is offered only when the file system reports a birth time, and it comes as
  // lower-case hex of one to eight digits; otherwise the tool exits with 1.
  if (date.status == 0) {
    auto text = parse_reg_output(date.out, "InstallDate");
    ASSERT_TRUE(text);
    EXPECT_TRUE(std::regex_match(*text, std::regex("0x[0-9a-f]{1,8}"))) << *text;
  } else {
    EXPECT_EQ(date.status, 1) << "the file system reports no birth time here";
  }
  // An unknown key, an unknown value name or another verb all exit with status 1.
  EXPECT_EQ(run({"query", "HKLM\\SOFTWARE\\Other", "/v", "MachineGuid"}).status, 1);
  EXPECT_EQ(run({"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "Other"}).status, 1);
  EXPECT_EQ(run({"delete", "x"}).status, 1);
}

}  // namespace
}  // namespace tenvar::commands
