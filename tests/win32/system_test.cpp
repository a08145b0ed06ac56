/*
 * Checks the Windows platform layer against the live system: the roaming data folder against
 * APPDATA, the host name's shape, the executable path reported by a spawned child, the program
 * lookup order, thread stack sizes, system error text, and the line form of the registry tool's
 * answers. The executable-path and lookup tests use the helper child program, and `reg_query` runs
 * the system's registry tool and keeps the first output line naming the asked value. The test that
 * copies files beside the test or changes the current folder undoes this before it asserts, so a
 * failure leaves no stray state.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/data_dir.hpp"
#include "platform/executable_path.hpp"
#include "platform/host_name.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"
#include "platform/win32/wide.hpp"
#include "win_support.hpp"

namespace tenvar::platform {
namespace {

using win32_testing::child_program;
using win32_testing::child_running;
using win32_testing::ScratchFolder;

// A missing variable returns length 0 and so gives an empty string.
std::wstring environment(const wchar_t* name) {
  wchar_t buffer[32768] = {};
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, 32768);
  return std::wstring(buffer, length);
}

// `GetSystemDirectoryW` returns the length without the terminator, and 0 on failure, which yields
// an empty path.
std::filesystem::path system_folder() {
  wchar_t buffer[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
  return std::filesystem::path(std::wstring(buffer, length));
}

TEST(Win32System, RoamingDataFolderIsTheUsersAppData) {
  const auto folder = roaming_data_dir();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  // The system sets APPDATA to the same known folder for each user.
  EXPECT_TRUE(std::filesystem::equivalent(*folder, environment(L"APPDATA")));
}

TEST(Win32System, HostNameIsPresentAndWellFormed) {
  const auto name = host_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  EXPECT_TRUE(is_valid_utf8(*name));
  // The explicit length of 5 keeps the NUL in the set, since a plain C string would end just
  // before it.
  EXPECT_EQ(name->find_first_of(std::string(" \t\r\n\0", 5)), std::string::npos);
}

TEST(Win32System, ExecutablePathIsTheStartedFile) {
  // The child prints its own path as UTF-8, so it is widened before being compared with the
  // program that was started.
  auto captured = spawn(child_running({"exe"})).value().wait_with_output();
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_TRUE(std::filesystem::equivalent(
      std::filesystem::path(win32::to_wide(captured->out).value()), child_program()));
  EXPECT_TRUE(std::filesystem::path(win32::to_wide(captured->out).value()).is_absolute());
}

TEST(Win32System, ProgramLookupSearchesBesideTheExecutableThenTheSystem) {
  // The system's registry tool, with ".exe" added.
  const auto reg = find_program("reg");
  ASSERT_TRUE(reg);
  EXPECT_TRUE(std::filesystem::equivalent(*reg, system_folder() / "reg.exe"));

  // The executable's folder comes first, also before the system folder.
  const auto beside = win32_testing::beside_test(L"rundll32.exe");
  // The copy is named like a program that is also in the system folder, so only beside-first
  // lookup finds this folder; it is removed before the assertion so that a failure cannot leave it
  // behind.
  std::filesystem::copy_file(child_program(), beside,
                             std::filesystem::copy_options::overwrite_existing);
  const auto found = find_program("rundll32");
  std::filesystem::remove(beside);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->parent_path() == beside.parent_path()) << found->string();

  // The current folder is never searched.
  ScratchFolder folder;
  std::filesystem::copy_file(child_program(), folder.path() / "tenvar-only-here.exe");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  const auto here = find_program("tenvar-only-here");
  // The folder is restored before the check so a failure does not change where later tests run.
  std::filesystem::current_path(before);
  EXPECT_FALSE(here);

  // The names are in turn empty, parent-relative, drive-relative, carrying a separator, and absent
  // everywhere.
  for (const char* name : {"", "..\\reg", "C:reg", "system32/reg", "no-such-program"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(find_program(name));
  }
}

TEST(Win32System, ThreadsGetTheStackThatWasAsked) {
  // The sizes are 8 MiB (8 << 20 = 8388608) and 16 MiB.
  for (const std::size_t size : {std::size_t{8} << 20, std::size_t{16} << 20}) {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    bool ran = false;
    ASSERT_TRUE(run_on_thread_and_join("tenvar-context", size, [&] {
      ::GetCurrentThreadStackLimits(&low, &high);
      ran = true;
    }));
    EXPECT_TRUE(ran);
    // The limits span the whole reserved stack, so the span must be at least the requested size.
    EXPECT_GE(high - low, size);
  }
}

TEST(Win32System, ErrorTextCarriesTheSystemMessageAndNumber) {
  const std::string text = os_error_text(ERROR_FILE_NOT_FOUND);
  // ERROR_FILE_NOT_FOUND is 2, and the longer-size check below ensures a system message comes
  // before this suffix.
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  EXPECT_GT(text.size(), std::string(" (os error 2)").size());
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_FALSE(text.starts_with("Unknown error"));
  ::SetLastError(ERROR_ACCESS_DENIED);
  // The last error must still be the one set just above, so nothing may run between the two lines.
  EXPECT_EQ(last_os_error_text(), os_error_text(ERROR_ACCESS_DENIED));
}

// The system's own registry tool answers in the line form that device
// identity reads: "NAME  TYPE  DATA".
struct RegAnswer {
  std::int32_t status = -1;
  std::vector<std::string_view> fields;
  std::string out;
};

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
    // When no newline remains, the last piece is the final line and `rest` becomes empty, which
    // ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = split_whitespace(line);
    // Only a line of three or more fields beginning with the value name is kept; other lines, such
    // as the key's own, are passed over.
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
    // Exactly three fields are required, so data containing spaces would fail here, while both
    // cases expect unbroken data.
    ASSERT_EQ(answer.fields.size(), 3u) << answer.out;
    EXPECT_EQ(answer.fields[1], c.type);
    // `regex_match` must match the whole field, so trailing text fails the check.
    EXPECT_TRUE(std::regex_match(std::string(answer.fields[2]), c.data)) << answer.fields[2];
  }
  // A missing value is an exit code other than 0 and no matching line.
  const RegAnswer missing = reg_query("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "NoSuchValueHere");
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(missing.fields.empty());
}

}  // namespace
}  // namespace tenvar::platform
