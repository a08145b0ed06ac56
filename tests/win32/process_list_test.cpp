/*
 * Checks the process snapshot and kill-by-id on Windows by starting copies of the test child
 * program under chosen file names. A snapshot entry carries an id, an image name, a parent id and
 * a same-user flag; the tests look entries up by id and match names the way the orphan sweep does.
 * kill_process is expected to have ended the process by the time it returns, and to answer the
 * system's reason text when an id names no process.
 */
#include "platform/process_list.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "platform/executable_path.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "win_support.hpp"

namespace tenvar::platform {
namespace {

using win32_testing::child_program;
using win32_testing::child_running;
using win32_testing::ScratchFolder;

// Takes a fresh snapshot on each call and scans it in order, so an ended process shows as nullopt
// once the system has dropped it.
std::optional<ProcessEntry> find(std::uint32_t pid) {
  for (auto& entry : snapshot_processes())
    if (entry.pid == pid) return entry;
  return std::nullopt;
}

// The orphan sweep's match: ASCII letters fold, nothing else does.
bool same_name(std::string_view a, std::string_view b) {
  // Sizes are compared first, so "proxy-client.exe.exe" never matches "proxy-client.exe"; only A
  // to Z fold, and every other byte, UTF-8 included, must be equal as it stands.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return fold(x) == fold(y);
         });
}

// The child sleeps until killed; a failed spawn marks the test failed with the system's reason.
Child start_as(const std::filesystem::path& program) {
  SpawnOptions options = child_running({"sleep", "600000"});
  options.program = program;
  auto child = spawn(std::move(options));
  EXPECT_TRUE(child) << child.error();
  return std::move(child).value();
}

TEST(Win32ProcessList, SnapshotNamesThisProcessAndItsChildren) {
  const auto self = find(current_process_id());
  ASSERT_TRUE(self);
  // The entry holds only the file name of the image, not its full path.
  EXPECT_EQ(self->name, current_executable()->filename().string());
  EXPECT_TRUE(self->same_user);

  Child child = start_as(child_program());
  const auto entry = find(child.pid());
  ASSERT_TRUE(entry);
  // The name is the image the child was started from, compared as spelled on disk.
  EXPECT_EQ(entry->name, "win_child.exe");
  // The parent id is this test process, which the orphan sweep relies on to tell its own children
  // apart.
  EXPECT_EQ(entry->parent_pid, current_process_id());
  EXPECT_TRUE(entry->same_user);

  ASSERT_TRUE(child.kill());
  ASSERT_EQ(child.wait().value(), 1);
  { Child released = std::move(child); }
  EXPECT_FALSE(find(entry->pid));
}

TEST(Win32ProcessList, SweepByImageNameKillsEveryMatchAndNothingElse) {
  ScratchFolder folder;
  // Copies of the child under the tunnel client's name, in two spellings.
  std::filesystem::copy_file(child_program(), folder.path() / "proxy-client.exe");
  std::filesystem::create_directory(folder.path() / "upper");
  std::filesystem::copy_file(child_program(), folder.path() / "upper" / "PROXY-Client.EXE");
  std::filesystem::copy_file(child_program(), folder.path() / "proxy-client.exe.exe");
  Child first = start_as(folder.path() / "proxy-client.exe");
  Child second = start_as(folder.path() / "upper" / "PROXY-Client.EXE");
  Child longer = start_as(folder.path() / "proxy-client.exe.exe");
  // The control keeps the child's own name and must survive the sweep.
  Child other = start_as(child_program());

  std::vector<std::uint32_t> killed;
  for (const auto& entry : snapshot_processes()) {
    // Each entry whose name folds to the target is killed and its id recorded; ids are sorted
    // below because snapshot order is not fixed.
    if (!same_name(entry.name, "proxy-client.exe")) continue;
    ASSERT_TRUE(kill_process(entry.pid)) << entry.pid;
    killed.push_back(entry.pid);
  }
  std::sort(killed.begin(), killed.end());
  std::vector<std::uint32_t> expected{first.pid(), second.pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(killed, expected);
  // Complete on return: no wait is needed to see them ended.
  EXPECT_EQ(first.try_wait().value(), std::optional<std::int32_t>(1));
  EXPECT_EQ(second.try_wait().value(), std::optional<std::int32_t>(1));
  // An empty optional means still running: neither the longer name nor the control was touched.
  EXPECT_EQ(longer.try_wait().value(), std::nullopt);
  EXPECT_EQ(other.try_wait().value(), std::nullopt);
  // Ends the two survivors so no sleeping child outlives the test.
  for (Child* child : {&longer, &other}) {
    EXPECT_TRUE(child->kill());
    EXPECT_EQ(child->wait().value(), 1);
  }
}

TEST(Win32ProcessList, KillByIdFailsForIdsThatNameNothing) {
  // Id 0 and an id naming nothing both fail with ERROR_INVALID_PARAMETER's text.
  auto zero = kill_process(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), os_error_text(ERROR_INVALID_PARAMETER));
  auto none = kill_process(0xFFFFFFF0u);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), os_error_text(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace tenvar::platform
