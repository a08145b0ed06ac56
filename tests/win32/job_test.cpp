#include "platform/job.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/file.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "win_support.hpp"

namespace tenvar::platform {
namespace {

using win32_testing::beside_test;
using win32_testing::child_program;
using win32_testing::child_running;
using win32_testing::ProcessHandle;
using win32_testing::read_file;
using win32_testing::ScratchFolder;

bool in_a_job(HANDLE process) {
  BOOL in = FALSE;
  EXPECT_TRUE(::IsProcessInJob(process, nullptr, &in)) << ::GetLastError();
  return in != FALSE;
}

TEST(Win32Job, BindsARunningChildToAJob) {
  Child child = [] {
    SpawnOptions options = child_running({"sleep", "600000"});
    options.job_ready = true;
    return std::move(spawn(std::move(options)).value());
  }();
  // IsProcessInJob needs PROCESS_QUERY_INFORMATION under Wine.
  ProcessHandle watch(child.pid(), PROCESS_QUERY_INFORMATION | SYNCHRONIZE);
  ASSERT_NE(watch.handle, nullptr);
  EXPECT_FALSE(in_a_job(watch.handle));
  auto bound = bind_to_job(child.pid());
  ASSERT_TRUE(bound) << bound.error().reason;
  EXPECT_TRUE(in_a_job(watch.handle));
  ASSERT_TRUE(child.kill());
  EXPECT_EQ(child.wait().value(), 1);
}

TEST(Win32Job, NamesTheFailedStepWithTheSystemReason) {
  Child ended = std::move(spawn(child_running({"exit", "0"})).value());
  ASSERT_EQ(ended.wait().value(), 0);
  const std::uint32_t gone = ended.pid();
  { Child released = std::move(ended); }  // its handles close: the id names nothing now
  struct Case {
    const char* name;
    std::uint32_t pid;
  };
  const Case cases[] = {{"pid 0", 0}, {"no such id", 0xFFFFFFF0u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bound = bind_to_job(c.pid);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().step, JobStep::open_process);
    EXPECT_EQ(bound.error().reason, os_error_text(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(bound.error().message, "OpenProcess failed for PID " + std::to_string(c.pid));
  }
  // Windows no longer knows the id; Wine may still hold the ended process a
  // while and refuse it only at the assignment.
  auto bound = bind_to_job(gone);
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().step == JobStep::open_process || bound.error().step == JobStep::assign);
  EXPECT_TRUE(bound.error().reason.ends_with(")")) << bound.error().reason;
  EXPECT_EQ(bound.error().message,
            std::string(bound.error().step == JobStep::assign ? "AssignProcessToJobObject"
                                                              : "OpenProcess") +
                " failed for PID " + std::to_string(gone));
}

// The application is ended from outside, as by a task manager: the bound
// child goes with it, an unbound one runs on.
TEST(Win32Job, TheBoundChildDiesWithTheApplication) {
  for (const bool bind : {true, false}) {
    SCOPED_TRACE(bind ? "bound" : "not bound");
    ScratchFolder folder;
    auto out = create_truncated(folder.path() / "pid.txt");
    ASSERT_TRUE(out);
    SpawnOptions options;
    options.program = beside_test(L"win_job_parent.exe");
    options.args = {child_program().string(), bind ? "bind" : "plain"};
    options.out = ToFile{std::move(*out)};
    options.in = Input::empty;
    auto parent = spawn(std::move(options));
    ASSERT_TRUE(parent) << parent.error();
    std::string text;
    ASSERT_TRUE(win32_testing::eventually([&] {
      text = read_file(folder.path() / "pid.txt");
      return text.find('\n') != std::string::npos;
    }));
    const auto pid = static_cast<DWORD>(std::stoul(text));
    // Opened before the parent ends, so the id cannot come back for another process.
    ProcessHandle child(pid, PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE);
    ASSERT_NE(child.handle, nullptr);
    EXPECT_EQ(in_a_job(child.handle), bind);

    ASSERT_TRUE(parent->kill());
    EXPECT_EQ(parent->wait().value(), 1);
    if (bind) {
      EXPECT_TRUE(child.ended_within(30000));
    } else {
      // Long enough for a job's kill to have landed, were there one.
      EXPECT_FALSE(child.ended_within(1000));
      ::TerminateProcess(child.handle, 1);
      EXPECT_TRUE(child.ended_within(30000));
    }
  }
}

}  // namespace
}  // namespace tenvar::platform
