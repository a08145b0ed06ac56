// The platform layer's cases that only Windows has: job objects, the
// staging names of private files, the known folders and the system's own
// registry tool. The shared contract is in tests/platform.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/data_dir.hpp"
#include "platform/file.hpp"
#include "platform/job.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "platform/text.hpp"
#include "support.hpp"

namespace tenvar::platform {
namespace {

using namespace platform_testing;

TEST(Win32Job, BindsARunningChildToAJob) {
  Child child = [] {
    SpawnOptions options = child_running({"sleep", "600000"});
    options.job_ready = true;
    return std::move(spawn(std::move(options)).value());
  }();
  // The child starts outside any job; job_membership answers an optional, false before binding and
  // true after.
  EXPECT_EQ(job_membership(child.pid()), std::optional<bool>(false));
  auto bound = bind_to_job(child.pid());
  ASSERT_TRUE(bound) << bound.error().reason;
  EXPECT_EQ(job_membership(child.pid()), std::optional<bool>(true));
  // A kill leaves exit code 1, as the wait shows.
  ASSERT_TRUE(child.kill());
  EXPECT_EQ(child.wait().value(), 1);
}

// What killed writes staged is removed; names that only look alike stay.
TEST(Win32Files, StagedLeftoversOfKilledWritesAreRemovedAndNothingElse) {
  ScratchFolder folder;
  const auto path = folder.path() / "proxy_config.ini";
  // The real file has known content so the sweep can be shown to leave it alone.
  ASSERT_TRUE(write_private_file(path, "[vpn]\n"));
  auto touch = [](const std::filesystem::path& file) { std::ofstream(file) << "x"; };
  // Leftovers are named dot, the file name, a dot, then digits, a dash and digits; the first is
  // hidden to show the attribute does not stop removal.
  const std::filesystem::path leftovers[] = {folder.path() / ".proxy_config.ini.4242-0",
                                             folder.path() / ".proxy_config.ini.17-311"};
  // Each look-alike breaks that form once: no second number, no first number, a letter in the
  // first, another base name, no dash.
  const std::filesystem::path look_alikes[] = {
      folder.path() / ".proxy_config.ini.4242-", folder.path() / ".proxy_config.ini.-1",
      folder.path() / ".proxy_config.ini.12a-3", folder.path() / ".kx_stdout.log.1-2",
      folder.path() / ".proxy_config.ini.ABC123"};
  for (const auto& file : leftovers) touch(file);
  for (const auto& file : look_alikes) touch(file);
  ::SetFileAttributesW(leftovers[0].c_str(), FILE_ATTRIBUTE_HIDDEN);
  // A folder that fits the form is not a file and must survive.
  std::filesystem::create_directory(folder.path() / ".proxy_config.ini.5-5");

  // The answer is the count removed: exactly the two leftovers.
  EXPECT_EQ(remove_staged_leftovers(path), 2);
  for (const auto& file : leftovers) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  for (const auto& file : look_alikes) EXPECT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / ".proxy_config.ini.5-5"));
  EXPECT_EQ(read_file(path), "[vpn]\n");
}

std::wstring environment(const wchar_t* name) {
  // 32767 characters is the largest value Windows allows, so any value fits; an unset name returns
  // 0, giving an empty string.
  wchar_t buffer[32768] = {};
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, 32768);
  return std::wstring(buffer, length);
}

TEST(Win32System, RoamingDataFolderIsTheUsersAppData) {
  const auto folder = roaming_data_dir();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  // The system sets APPDATA to the same known folder for each user.
  EXPECT_TRUE(std::filesystem::equivalent(*folder, environment(L"APPDATA")));
}

// The system's own registry tool answers in the line form that device
// identity reads: "NAME  TYPE  DATA".
struct RegAnswer {
  // Stays -1 when capture failed, so a check for 0 then fails.
  std::int32_t status = -1;
  // Views into out of the same answer.
  std::vector<std::string_view> fields;
  std::string out;
};

// Runs "reg query <key> /v <name>" with both outputs piped and no input, then keeps the fields of
// the first line whose first field is the name.
RegAnswer reg_query(const std::string& key, const std::string& name) {
  SpawnOptions options;
  options.program = find_program("reg").value();
  options.args = {"query", key, "/v", name};
  options.out = ToPipe{};
  options.err = ToPipe{};
  options.in = Input::empty;
  RegAnswer answer;
  auto captured = spawn(std::move(options)).value().wait_with_output();
  EXPECT_TRUE(captured) << captured.error();
  if (!captured) return answer;
  answer.status = captured->status;
  answer.out = decode_lossy(captured->out);
  std::string_view rest(answer.out);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line with no newline leaves rest empty, ending the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // reg ends lines with CR LF; the CR is stripped so the last field does not carry it.
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = split_whitespace(line);
    // The key line and blank lines have another first field or fewer fields and are skipped.
    if (fields.size() >= 3 && fields[0] == name) {
      answer.fields = fields;
      break;
    }
  }
  return answer;
}

TEST(Win32System, RegistryToolAnswersTheMachineValues) {
  struct Case {
    const char* key;
    const char* name;
    const char* type;
    std::regex data;
  };
  // MachineGuid must be a GUID-shaped REG_SZ, InstallDate a hex REG_DWORD.
  const Case cases[] = {
      {"HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", "REG_SZ",
       std::regex("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")},
      {"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallDate", "REG_DWORD",
       std::regex("0x[0-9a-fA-F]+")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RegAnswer answer = reg_query(c.key, c.name);
    EXPECT_EQ(answer.status, 0);
    ASSERT_EQ(answer.fields.size(), 3u) << answer.out;
    EXPECT_EQ(answer.fields[1], c.type);
    EXPECT_TRUE(std::regex_match(std::string(answer.fields[2]), c.data)) << answer.fields[2];
  }
  // A missing value is an exit code other than 0 and no matching line.
  const RegAnswer missing = reg_query("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "NoSuchValueHere");
  // A missing value makes reg exit with a nonzero code and print no value line.
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(missing.fields.empty());
}

}  // namespace
}  // namespace tenvar::platform
