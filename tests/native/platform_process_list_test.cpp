/*
 * Tests the process listing and killing in platform/process_list against real children. names_of
 * searches a fresh snapshot_processes result by pid, and kill_process is checked to return only
 * once the target has ended, even when nothing reaps it. Children are copies of the test helper
 * renamed to a 16-byte name, so a listing that fell back on the kernel's 15-byte comm field would
 * show a shorter name. Each test spawns a child, checks its name or end state, then kills and
 * waits so no child outlives it. The capability case needs root and runs its programs as nobody
 * through setpriv.
 */
#include "platform/process_list.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <thread>

#include "platform/executable_path.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "support/scoped_tmpdir.hpp"
#include "test_support.hpp"

namespace tenvar::platform {
namespace {

namespace fs = std::filesystem;
using tenvar::testing::child_running;
using tenvar::testing::ScopedTmpdir;

// The companion's name is 16 bytes, one more than /proc/PID/comm keeps.
constexpr const char* kCompanion = "proxy-client.exe";

// owner_all replaces the copy's permissions outright, so group and others get nothing here; the
// capability test widens them to 0755 afterwards so the nobody user can run the copies.
fs::path copy_child_as(const fs::path& folder, const std::string& name) {
  const fs::path copy = folder / name;
  fs::copy_file(tenvar::testing::kChild, copy);
  fs::permissions(copy, fs::perms::owner_all);
  return copy;
}

// `program` run to its end, both outputs captured.
Child::Captured run(const fs::path& program, std::vector<std::string> args) {
  auto options = child_running(std::move(args));
  options.program = program;
  // Status -1 marks a failed spawn or wait, so a caller comparing status with 0 sees a failure
  // instead of reading default fields.
  Child::Captured failed;
  failed.status = -1;
  auto child = spawn(std::move(options));
  if (!child) return failed;
  auto captured = child->wait_with_output();
  return captured ? std::move(*captured) : failed;
}

// Takes a new snapshot on every call and keeps every name listed under pid. An empty result means
// the pid is absent, and two entries would show a duplicate listing.
std::vector<std::string> names_of(std::uint32_t pid) {
  std::vector<std::string> names;
  for (const auto& entry : snapshot_processes())
    if (entry.pid == pid) names.push_back(entry.name);
  return names;
}

TEST(PlatformProcessList, FindsAChildByItsFullFileNameAndKillsIt) {
  ScopedTmpdir tmp;
  auto options = child_running({"sleep", "60000"});
  options.program = copy_child_as(tmp.path(), kCompanion);
  auto child = spawn(std::move(options));
  ASSERT_TRUE(child) << child.error();

  // Exactly one entry, holding all 16 bytes of the name rather than the truncated comm.
  EXPECT_EQ(names_of(child->pid()), std::vector<std::string>{kCompanion});

  auto killed = kill_process(child->pid());
  ASSERT_TRUE(killed) << killed.error();
  // Complete on return: the end is there to collect without waiting for it.
  auto status = child->try_wait();
  ASSERT_TRUE(status) << status.error();
  // try_wait yields a status, not nullopt, because kill_process returned only after the end; death
  // by signal N reads as 128 + N.
  EXPECT_EQ(*status, std::optional<std::int32_t>(128 + SIGKILL));
  // Once reaped, the pid is gone from the snapshot.
  EXPECT_TRUE(names_of(child->pid()).empty());
}

TEST(PlatformProcessList, NamesAProgramWhoseFileWasDeletedByItsOldName) {
  ScopedTmpdir tmp;
  auto options = child_running({"sleep", "60000"});
  options.program = copy_child_as(tmp.path(), kCompanion);
  auto child = spawn(std::move(options));
  ASSERT_TRUE(child) << child.error();
  // The executable is unlinked while it runs, so the name cannot come from the file on disk.
  fs::remove(tmp.path() / kCompanion);

  EXPECT_EQ(names_of(child->pid()), std::vector<std::string>{kCompanion});
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait().value(), 128 + SIGKILL);
}

// The kernel hides the program of a process that gained file capabilities
// even from its own user, and keeps only 15 bytes of its name.
TEST(PlatformProcessList, NamesTheUsersOwnProgramWithCapabilitiesInFull) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root: setcap, and a run as nobody";
  ScopedTmpdir tmp;
  // 0755 on the folder lets the nobody user reach both copies inside it.
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path program = copy_child_as(tmp.path(), kCompanion);
  const fs::path lister = copy_child_as(tmp.path(), "lister");
  for (const auto& file : {program, lister}) fs::permissions(file, fs::perms(0755));
  // setcap must succeed, or the child would gain no file capabilities and the case would prove
  // nothing.
  auto setcap = run("/usr/sbin/setcap", {"cap_net_admin+ep", program.string()});
  ASSERT_EQ(setcap.status, 0) << setcap.err;
  // setpriv switches to uid and gid 65534 with no supplementary groups; "--" ends setpriv's
  // options so the program and its steps follow.
  const std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                              "--"};

  auto options = child_running(as_nobody);
  options.program = "/usr/bin/setpriv";
  options.args.insert(options.args.end(), {program.string(), "sleep", "60000"});
  auto privileged = spawn(std::move(options));
  ASSERT_TRUE(privileged) << privileged.error();
  // Named so once its program runs.
  bool started = false;
  // Polls up to 500 times, 10 ms apart (about 5 s): until setpriv execs the capability program,
  // the pid is listed under setpriv's name.
  for (int i = 0; i < 500 && !started; ++i) {
    started = names_of(privileged->pid()) == std::vector<std::string>{kCompanion};
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(started);

  std::vector<std::string> args = as_nobody;
  args.insert(args.end(), {lister.string(), "ps", kCompanion});
  auto listed = run("/usr/bin/setpriv", args);
  // The lister runs as nobody too, so it sees the process as its own user would; the expected
  // output is the child's pid followed by 1.
  EXPECT_EQ(listed.out, std::to_string(privileged->pid()) + " 1\n") << listed.err;
  // Unreadable indeed: else this case would prove nothing.
  args = as_nobody;
  args.insert(args.end(),
              {"/usr/bin/readlink", "/proc/" + std::to_string(privileged->pid()) + "/exe"});
  EXPECT_NE(run("/usr/bin/setpriv", args).status, 0);

  ASSERT_TRUE(privileged->kill());
  EXPECT_EQ(privileged->wait().value(), 128 + SIGKILL);
}

TEST(PlatformProcessList, ListsThisProcessUnderItsExecutablesName) {
  const auto self = current_executable();
  ASSERT_TRUE(self);
  // The test binary itself must be listed under its executable's file name.
  EXPECT_EQ(names_of(static_cast<std::uint32_t>(::getpid())),
            std::vector<std::string>{self->filename().string()});
}

TEST(PlatformProcessList, KillProcessReturnsOnceTheProcessHasEndedEvenIfNeverReaped) {
  // As subreaper, this process inherits the grandchild once its parent is killed, which lets the
  // end of the test reap it.
  tenvar::testing::Subreaper subreaper;
  int fds[2];
  // O_CLOEXEC keeps both ends out of children except where spawn places the write end as the
  // parent's stdout.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  OwnedHandle read_end(fds[0]);
  SpawnOptions options;
  options.program = tenvar::testing::kJobParent;
  options.args = {tenvar::testing::kChild.string()};
  options.out = ToFile{OwnedHandle(fds[1])};
  auto parent = spawn(std::move(options));
  ASSERT_TRUE(parent) << parent.error();
  // The job parent writes its child's pid as one line on stdout.
  const std::string line = tenvar::testing::read_line(read_end.get());
  const auto grandchild = static_cast<pid_t>(std::atol(line.c_str()));
  ASSERT_GT(grandchild, 0) << "no pid from the parent: '" << line << "'";

  // Its parent sleeps and never reaps it, so waiting for it to vanish would time out.
  auto killed = kill_process(static_cast<std::uint32_t>(grandchild));
  EXPECT_TRUE(killed) << killed.error();
  // 'Z' shows the grandchild has ended but still waits to be reaped.
  EXPECT_EQ(tenvar::testing::proc_stat(grandchild).state, 'Z');

  ASSERT_TRUE(parent->kill());
  EXPECT_EQ(parent->wait().value(), 128 + SIGKILL);
  int raw = 0;
  ASSERT_EQ(::waitpid(grandchild, &raw, 0), grandchild);  // handed to us as the subreaper
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << raw;
}

TEST(PlatformProcessList, KillProcessRefusesIdsThatNameNoSingleProcess) {
  std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
  std::uint32_t pid_max = 0;
  ASSERT_TRUE(pid_max_file >> pid_max);
  // As pid_t, 0 is our own process group and ~0 is every process we may signal.
  const std::pair<std::uint32_t, int> cases[] = {
      {0, EINVAL},
      {std::numeric_limits<std::uint32_t>::max(), EINVAL},
      {0x80000000u, EINVAL},
      {pid_max + 1, ESRCH},
  };
  // 0x80000000 is the first value that turns negative as pid_t; those three ids are rejected with
  // EINVAL, while pid_max + 1 is a well-formed id no process can hold, so the answer is ESRCH.
  for (const auto& [pid, error] : cases) {
    SCOPED_TRACE(pid);
    auto killed = kill_process(pid);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), os_error_text(error));
  }
}

}  // namespace
}  // namespace tenvar::platform
