/*
 * Checks the process list against children this test starts. A snapshot must name each child by
 * its program's full file name, with its parent and user. names_of must answer that same name even
 * past Linux's 15-byte command name, and even after the file is deleted. kill_process must end a
 * process before it returns and refuse ids that name no single process. A sweep kills entries
 * whose name matches the companion's with ASCII case folded.
 */
#include "platform/process_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/executable_path.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "support.hpp"

namespace tenvar::platform {
namespace {

namespace fs = std::filesystem;
using namespace platform_testing;

// The companion's name is 16 bytes, one more than Linux keeps as a command name.
constexpr const char* kCompanion = "proxy-client.exe";

// Takes a fresh snapshot on every call and answers the first entry with that id, or nullopt when
// none is listed.
std::optional<ProcessEntry> find(std::uint32_t pid) {
  for (auto& entry : snapshot_processes())
    if (entry.pid == pid) return entry;
  return std::nullopt;
}

// The orphan sweep's match: ASCII letters fold, nothing else does.
bool same_name(std::string_view a, std::string_view b) {
  // The lengths must match first, so a longer name such as "proxy-client.exe.exe" never matches.
  // Only A–Z fold, so "PROXY-Client.EXE" matches while every other byte must be equal.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return fold(x) == fold(y);
         });
}

// Starts the program as a sleeping child that stays alive until the test kills it.
Child start_as(const fs::path& program) {
  SpawnOptions options = child_running({"sleep", "600000"});
  options.program = program;
  auto child = spawn(std::move(options));
  EXPECT_TRUE(child) << child.error();
  return std::move(child).value();
}

TEST(PlatformProcessList, ListsThisProcessUnderItsExecutablesName) {
  const auto self_path = current_executable();
  ASSERT_TRUE(self_path);
  EXPECT_EQ(names_of(current_process_id()),
            std::vector<std::string>{self_path->filename().string()});
  EXPECT_EQ(current_process_id(), own_pid());
  const auto self = find(current_process_id());
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->same_user);
}

TEST(PlatformProcessList, SnapshotNamesTheChildrenThisProcessStarted) {
  Child child = start_as(child_program());
  const auto entry = find(child.pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, child_program().filename().string());
  EXPECT_EQ(entry->parent_pid, current_process_id());
  EXPECT_TRUE(entry->same_user);

  // Once the child is killed, collected and released, its id names no process, so a new snapshot
  // must not list it; entry is a copy and still holds the pid.
  ASSERT_TRUE(child.kill());
  ASSERT_EQ(child.wait().value(), k_killed_status);
  { Child released = std::move(child); }
  EXPECT_FALSE(find(entry->pid));
}

TEST(PlatformProcessList, FindsAChildByItsFullFileNameAndKillsIt) {
  ScratchFolder folder;
  // The copy's 16-byte name is one past what Linux keeps as a command name, so only a lookup that
  // does not cut names to 15 bytes answers it whole.
  Child child = start_as(copy_child_as(folder.path() / kCompanion));

  EXPECT_EQ(names_of(child.pid()), std::vector<std::string>{kCompanion});

  auto killed = kill_process(child.pid());
  ASSERT_TRUE(killed) << killed.error();
  // Complete on return: the end is there to collect without waiting for it.
  auto status = child.try_wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, std::optional<std::int32_t>(k_killed_status));
  EXPECT_TRUE(names_of(child.pid()).empty());
}

TEST(PlatformProcessList, NamesAProgramWhoseFileWasDeletedByItsOldName) {
  TENVAR_SKIP_UNLESS(Needs::deleting_a_running_program);
  ScratchFolder folder;
  Child child = start_as(copy_child_as(folder.path() / kCompanion));
  // Only the file is removed; the process keeps running, and names_of must still answer the name
  // it was started under.
  fs::remove(folder.path() / kCompanion);

  EXPECT_EQ(names_of(child.pid()), std::vector<std::string>{kCompanion});
  ASSERT_TRUE(child.kill());
  EXPECT_EQ(child.wait().value(), k_killed_status);
}

TEST(PlatformProcessList, SweepByImageNameKillsEveryMatchAndNothingElse) {
  ScratchFolder folder;
  // Copies of the child under the tunnel client's name, in two spellings.
  fs::create_directory(folder.path() / "upper");
  Child first = start_as(copy_child_as(folder.path() / kCompanion));
  Child second = start_as(copy_child_as(folder.path() / "upper" / "PROXY-Client.EXE"));
  // This name runs longer than the companion's, so the sweep must leave it; other runs under the
  // unchanged child name.
  Child longer = start_as(copy_child_as(folder.path() / "proxy-client.exe.exe"));
  Child other = start_as(child_program());

  std::vector<std::uint32_t> killed;
  for (const auto& entry : snapshot_processes()) {
    if (!same_name(entry.name, kCompanion)) continue;
    ASSERT_TRUE(kill_process(entry.pid)) << entry.pid;
    killed.push_back(entry.pid);
  }
  // Sorting both sides makes the comparison independent of the order the snapshot lists them in.
  std::sort(killed.begin(), killed.end());
  std::vector<std::uint32_t> expected{first.pid(), second.pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(killed, expected);
  // Complete on return: no wait is needed to see them ended.
  EXPECT_EQ(first.try_wait().value(), std::optional<std::int32_t>(k_killed_status));
  EXPECT_EQ(second.try_wait().value(), std::optional<std::int32_t>(k_killed_status));
  // Children still running answer nullopt from try_wait; they are then killed and waited for so
  // none is left behind.
  EXPECT_EQ(longer.try_wait().value(), std::nullopt);
  EXPECT_EQ(other.try_wait().value(), std::nullopt);
  for (Child* child : {&longer, &other}) {
    EXPECT_TRUE(child->kill());
    EXPECT_EQ(child->wait().value(), k_killed_status);
  }
}

// 0x80000000 turns negative as a 32-bit pid, which kill() would take as a process group. All three
// of these must be refused with EINVAL, while one past pid_max is answered as no such process.
TEST(PlatformProcessList, KillProcessRefusesIdsThatNameNoSingleProcess) {
  // On Linux as a pid, 0 is our own process group and ~0 every process we may signal.
  const std::pair<std::uint32_t, int> cases[] = {
      {0, errors::invalid_argument},
      {std::numeric_limits<std::uint32_t>::max(), errors::invalid_argument},
      {0x80000000u, errors::invalid_argument},
      {unused_pid(), errors::no_such_process},
  };
  for (const auto& [pid, error] : cases) {
    SCOPED_TRACE(pid);
    auto killed = kill_process(pid);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), os_error_text(error));
  }
}

}  // namespace
}  // namespace tenvar::platform
