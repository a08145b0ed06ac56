#include "platform/job.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/file.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "support.hpp"

namespace tenvar::platform {
namespace {

using namespace platform_testing;

TEST(PlatformJob, NamesTheFailedStepWithTheSystemReason) {
  Child ended = std::move(spawn(child_running({"exit", "0"})).value());
  ASSERT_EQ(ended.wait().value(), 0);
  const std::uint32_t gone = ended.pid();
  { Child released = std::move(ended); }  // collected and released: the id names nothing now
  struct Case {
    const char* name;
    std::uint32_t pid;
  };
  const Case cases[] = {{"pid 0", 0}, {"no such id", unused_pid()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bound = bind_to_job(c.pid);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().step, JobStep::open_process);
    EXPECT_EQ(bound.error().reason, os_error_text(errors::no_such_process));
    EXPECT_EQ(bound.error().message, bind_failure_message(c.pid, bound.error()));
  }
  // Windows no longer knows the id; Wine may still hold the ended process a
  // while and refuse it only at the assignment.
  auto bound = bind_to_job(gone);
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().step == JobStep::open_process || bound.error().step == JobStep::assign);
  EXPECT_TRUE(bound.error().reason.ends_with(")")) << bound.error().reason;
  EXPECT_EQ(bound.error().message, bind_failure_message(gone, bound.error()));
}

// The stand-in application with its sleeping child, whose pid it printed.
struct Application {
  Child parent;
  std::uint32_t child_pid = 0;
};

std::optional<Application> start_application(const ScratchFolder& folder, const char* mode) {
  auto out = create_truncated(folder.path() / "pid.txt");
  EXPECT_TRUE(out);
  if (!out) return std::nullopt;
  SpawnOptions options;
  options.program = job_parent_program();
  options.args = {child_program().string(), mode};
  options.out = ToFile{std::move(*out)};
  options.in = Input::empty;
  auto parent = spawn(std::move(options));
  EXPECT_TRUE(parent) << parent.error();
  if (!parent) return std::nullopt;
  std::string text;
  const bool printed = eventually([&] {
    text = read_file(folder.path() / "pid.txt");
    return text.find('\n') != std::string::npos;
  });
  EXPECT_TRUE(printed) << "no pid from the parent: '" << text << "'";
  if (!printed) return std::nullopt;
  return Application{std::move(*parent), static_cast<std::uint32_t>(std::stoul(text))};
}

// The application is ended from outside, as by a task manager or SIGKILL,
// with no chance to clean up after itself: the bound child goes with it, a
// child started plainly runs on.
TEST(PlatformJob, TheBoundChildDiesWithTheApplication) {
  Adopter adopter;
  for (const bool bind : {true, false}) {
    SCOPED_TRACE(bind ? "bound" : "plain");
    ScratchFolder folder;
    auto application = start_application(folder, bind ? "bind" : "plain");
    ASSERT_TRUE(application);
    // Opened before the parent ends, so the id cannot come back for another process.
    Watch child(application->child_pid);
    ASSERT_TRUE(child.valid());
    EXPECT_FALSE(child.ended_within(0)) << "the child ended early";
    if (const auto in = job_membership(application->child_pid)) {
      EXPECT_EQ(*in, bind);
    }

    ASSERT_TRUE(application->parent.kill());
    EXPECT_EQ(application->parent.wait().value(), k_killed_status);
    if (bind) {
      EXPECT_TRUE(child.ended_within(30000)) << "the bound child outlived the application";
    } else {
      // Long enough for a job's kill to have landed, were there one.
      EXPECT_FALSE(child.ended_within(1000));
      EXPECT_TRUE(kill_process(application->child_pid));
    }
    const auto status = child.collect();
    ASSERT_TRUE(status) << "the child's end could not be collected";
    if (!bind) {
      EXPECT_EQ(*status, k_killed_status);
    } else if (k_job_killed_status) {
      EXPECT_EQ(*status, *k_job_killed_status);
    }
  }
}

TEST(PlatformJob, AJobReadyChildThatIsNotBoundRunsOnWithoutTheApplication) {
  TENVAR_SKIP_UNLESS(Needs::unbound_job_ready_child_survives);
  Adopter adopter;
  ScratchFolder folder;
  auto application = start_application(folder, "ready");
  ASSERT_TRUE(application);
  Watch child(application->child_pid);
  ASSERT_TRUE(child.valid());
  if (const auto in = job_membership(application->child_pid)) {
    EXPECT_FALSE(*in);
  }
  ASSERT_TRUE(application->parent.kill());
  EXPECT_EQ(application->parent.wait().value(), k_killed_status);
  EXPECT_FALSE(child.ended_within(1000));
  EXPECT_TRUE(kill_process(application->child_pid));
  EXPECT_EQ(child.collect(), std::optional<std::int32_t>(k_killed_status));
}

TEST(PlatformJob, JobReadyChildOutlivesTheThreadThatStartedIt) {
  std::optional<Child> child;
  std::thread([&] {
    SpawnOptions options = child_running({"sleep", "600000"});
    options.job_ready = true;
    auto started = spawn(std::move(options));
    ASSERT_TRUE(started) << started.error();
    child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  Watch watch(child->pid());
  ASSERT_TRUE(watch.valid());
  // Tied to that short-lived thread, the child would have been killed as the
  // thread ended; it would be gone well within this grace.
  EXPECT_FALSE(watch.ended_within(300));
  EXPECT_TRUE(bind_to_job(child->pid()));
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait().value(), k_killed_status);
}

}  // namespace
}  // namespace tenvar::platform
