/*
 * Tests job binding on Linux, the way a job-ready child is tied to the application's life. A
 * job-ready child starts with the parent-death signal armed and with the job-parent variable set
 * to this process's id, and bind_to_job accepts only such a child while it is still running. A
 * child bound this way must die when its parent is killed outright, and must outlive the thread
 * that started it. Children come from the test child program, which runs the steps given as
 * arguments and prints what they report.
 */
#include "platform/job.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace tenvar::platform {
namespace {

using tenvar::testing::child_running;

// EXPECT records a spawn error before value() on the failed result would throw.
Child start(std::vector<std::string> steps, bool job_ready) {
  auto options = child_running(std::move(steps));
  options.job_ready = job_ready;
  auto child = spawn(std::move(options));
  EXPECT_TRUE(child) << child.error();
  return std::move(child).value();
}

TEST(PlatformJob, ArmsTheParentDeathSignalOnlyForJobReadyChildren) {
  // The child prints the signal armed for its parent's death: 0 for none, 9 for SIGKILL.
  for (const auto& [job_ready, expected] : {std::pair{false, "0\n"}, {true, "9\n"}}) {
    SCOPED_TRACE(job_ready ? "job-ready" : "plain");
    Child child = start({"pdeathsig"}, job_ready);
    auto captured = child.wait_with_output();
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(captured->out, expected);
  }
}

// A program that gains file capabilities loses the death signal armed before
// it; the environment tells it whose death to follow instead.
TEST(PlatformJob, TellsOnlyJobReadyChildrenTheApplicationsId) {
  // The destructor clears the variable even when an ASSERT leaves the test early.
  struct Unset {
    ~Unset() { ::unsetenv(k_job_parent_variable); }
  } unset;
  ::setenv(k_job_parent_variable, "stale", 1);  // as if inherited from an earlier start
  const std::string ours = std::string(k_job_parent_variable) + "=" + std::to_string(::getpid());
  for (const auto& [job_ready, expected] :
       {std::pair{false, std::string(k_job_parent_variable) + "=stale\n"}, {true, ours + "\n"}}) {
    SCOPED_TRACE(job_ready ? "job-ready" : "plain");
    // A plain child keeps the inherited stale value; a job-ready one has it replaced by this
    // process's id.
    Child child = start({"env", k_job_parent_variable, "env", "TMPDIR"}, job_ready);
    auto captured = child.wait_with_output();
    ASSERT_TRUE(captured) << captured.error();
    // The rest of the environment as it is.
    const char* tmpdir = std::getenv("TMPDIR");
    // TMPDIR passes through unchanged, and the child prints nothing for a variable that is unset.
    EXPECT_EQ(captured->out, expected + (tmpdir ? "TMPDIR=" + std::string(tmpdir) + "\n" : ""));
  }
}

TEST(PlatformJob, BindsOnlyRunningJobReadyChildren) {
  Child plain = start({"sleep", "60000"}, false);
  Child ready = start({"sleep", "60000"}, true);
  Child ended_unreaped = start({"exit", "0"}, true);
  Child ended_reaped = start({"exit", "0"}, true);
  siginfo_t info{};
  // WNOWAIT waits for the exit without reaping, leaving this child a zombie whose pid stays taken.
  ASSERT_EQ(::waitid(P_PID, ended_unreaped.pid(), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ended_reaped.wait().value(), 0);
  // pid_max + 1 is beyond any pid the kernel hands out, so that case names no process.
  std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
  std::uint32_t pid_max = 0;
  ASSERT_TRUE(pid_max_file >> pid_max);

  struct Case {
    const char* name;
    std::uint32_t pid;
    bool bound;
  };
  const Case cases[] = {
      {"running job-ready child", ready.pid(), true},
      {"the same child again", ready.pid(), true},
      {"child started without job_ready", plain.pid(), false},
      {"this process", static_cast<std::uint32_t>(::getpid()), false},
      {"job-ready child that ended", ended_unreaped.pid(), false},
      {"job-ready child already reaped", ended_reaped.pid(), false},
      {"no such process", pid_max + 1, false},
      {"pid 0", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bound = bind_to_job(c.pid);
    EXPECT_EQ(bool(bound), c.bound);
    if (!bound) {
      // Every refusal here happens at the first step, opening the process.
      EXPECT_EQ(bound.error().step, JobStep::open_process);
      EXPECT_FALSE(bound.error().reason.empty());
      // The diagnostic names what this system did, never a call it does not make.
      EXPECT_EQ(bound.error().message,
                "Binding PID " + std::to_string(c.pid) +
                    " to the application's life failed: " + bound.error().reason);
    }
  }
  // A pid that names nothing fails with the system's "no such process" text.
  EXPECT_EQ(bind_to_job(pid_max + 1).error().reason, os_error_text(ESRCH));

  for (Child* child : {&plain, &ready}) {
    EXPECT_TRUE(child->kill());
    // The kill gives status 128 + SIGKILL.
    EXPECT_EQ(child->wait().value(), 128 + SIGKILL);
  }
  // Reaping the zombie now ends the child kept by WNOWAIT.
  EXPECT_EQ(ended_unreaped.wait().value(), 0);
}

TEST(PlatformJob, BoundChildDiesWhenTheApplicationIsKilled) {
  // As subreaper, this process inherits the grandchild once its parent dies, so it can reap it
  // below.
  tenvar::testing::Subreaper subreaper;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  OwnedHandle read_end(fds[0]);
  SpawnOptions options;
  options.program = tenvar::testing::kJobParent;
  options.args = {tenvar::testing::kChild.string()};
  // The helper parent writes the pid of the bound grandchild it started as one line into the pipe.
  options.out = ToFile{OwnedHandle(fds[1])};
  auto parent = spawn(std::move(options));
  ASSERT_TRUE(parent) << parent.error();
  const std::string line = tenvar::testing::read_line(read_end.get());
  const auto grandchild = static_cast<pid_t>(std::atol(line.c_str()));
  ASSERT_GT(grandchild, 0) << "no pid from the parent: '" << line << "'";
  // The watch handle becomes readable once the grandchild has ended.
  OwnedHandle watch = tenvar::testing::watch_process(grandchild);
  ASSERT_TRUE(watch);
  EXPECT_FALSE(tenvar::testing::readable_within(watch.get(), 0)) << "bound child ended early";

  // SIGKILL leaves the application no chance to clean up after itself.
  ASSERT_TRUE(parent->kill());
  EXPECT_EQ(parent->wait().value(), 128 + SIGKILL);

  // Up to one second for the grandchild to die after its parent's death.
  const bool gone = tenvar::testing::readable_within(watch.get(), 1000);
  EXPECT_TRUE(gone) << "bound child outlived the application";
  // Killing the grandchild here keeps a failed run from leaving it behind.
  if (!gone) ::kill(grandchild, SIGKILL);
  int raw = 0;
  ASSERT_EQ(::waitpid(grandchild, &raw, 0), grandchild);  // handed to us as the subreaper
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << raw;
}

TEST(PlatformJob, JobReadyChildOutlivesTheThreadThatStartedIt) {
  std::optional<Child> child;
  // The thread that spawned the child has ended by the time join returns.
  std::thread([&] { child.emplace(start({"sleep", "60000"}, true)); }).join();
  ASSERT_TRUE(child);
  OwnedHandle watch = tenvar::testing::watch_process(static_cast<pid_t>(child->pid()));
  ASSERT_TRUE(watch);
  // Forked on that short-lived thread, the child would have had its SIGKILL as
  // the thread ended; it would be gone well within this grace.
  EXPECT_FALSE(tenvar::testing::readable_within(watch.get(), 300));
  // The child can still be bound after the thread that started it is gone.
  EXPECT_TRUE(bind_to_job(child->pid()));
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait().value(), 128 + SIGKILL);
}

}  // namespace
}  // namespace tenvar::platform
