// The platform layer's cases that only Linux has: signal dispositions,
// sessions, descriptors, the parent-death signal, file capabilities and
// zombies. The shared contract is in tests/platform.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "pattern.hpp"
#include "platform/file.hpp"
#include "platform/instance_endpoint.hpp"
#include "platform/job.hpp"
#include "platform/os_error.hpp"
#include "platform/owned_handle.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "platform/temp_dir.hpp"
#include "support.hpp"

namespace tenvar::platform {
namespace {

namespace fs = std::filesystem;
using namespace platform_testing;

constexpr const char* kCompanion = "proxy-client.exe";

// `program` run to its end, both outputs captured.
Child::Captured run_program(const fs::path& program, std::vector<std::string> args) {
  auto options = child_running(std::move(args));
  options.program = program;
  Child::Captured failed;
  failed.status = -1;
  auto child = spawn(std::move(options));
  if (!child) return failed;
  auto captured = child->wait_with_output();
  return captured ? std::move(*captured) : failed;
}

Child start(std::vector<std::string> steps, bool job_ready) {
  auto options = child_running(std::move(steps));
  options.job_ready = job_ready;
  auto child = spawn(std::move(options));
  EXPECT_TRUE(child) << child.error();
  return std::move(child).value();
}

TEST(PosixChild, StartsWithDefaultSignalHandlingWhateverTheParentSet) {
  // Ignored signals and the blocked mask survive exec unless the child resets them.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t previous_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask), 0);

  for (const bool job_ready : {false, true}) {
    SCOPED_TRACE(job_ready ? "job-ready" : "plain");
    for (const auto& [signal, status] : {std::pair{"15", 128 + SIGTERM}, {"10", 128 + SIGUSR1}}) {
      Child child = start({"signal", signal, "exit", "0"}, job_ready);
      EXPECT_EQ(child.wait().value(), status) << "signal " << signal;
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGTERM, &previous, nullptr);
}

TEST(PosixSpawn, NoConsoleWindowGivesTheChildASessionOfItsOwn) {
  for (const bool job_ready : {false, true}) {
    for (const bool no_console_window : {false, true}) {
      SCOPED_TRACE(std::string(no_console_window ? "own session" : "our session") +
                   (job_ready ? " (job-ready)" : ""));
      auto options = child_running({"session"});
      options.no_console_window = no_console_window;
      options.job_ready = job_ready;
      auto child = spawn(std::move(options));
      ASSERT_TRUE(child) << child.error();
      const auto pid = static_cast<pid_t>(child->pid());
      auto captured = child->wait_with_output();
      ASSERT_TRUE(captured) << captured.error();
      pid_t sid = 0, group = 0, reported = 0;
      std::istringstream(captured->out) >> sid >> group >> reported;
      EXPECT_EQ(reported, pid);
      if (no_console_window) {
        EXPECT_EQ(sid, pid);
        EXPECT_EQ(group, pid);
      } else {
        EXPECT_EQ(sid, ::getsid(0));
        EXPECT_NE(group, pid);
      }
    }
  }
}

TEST(PosixSpawn, PassesOnlyTheStandardDescriptors) {
  // Inheritable on purpose: only the child's own closing keeps them out.
  const int file = ::open("/dev/null", O_RDONLY);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  for (const bool job_ready : {false, true}) {
    SCOPED_TRACE(job_ready ? "job-ready" : "plain");
    auto options = child_running({"fds"});
    options.job_ready = job_ready;
    EXPECT_EQ(run(std::move(options)).out, "0 1 2\n");
  }
  ::close(file);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PosixSpawn, SetsUpTheStandardDescriptorsEvenWhenTheParentHasNone) {
  // With 0-2 closed here, the pipes and /dev/null land on 0-2 themselves.
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  auto child = spawn(child_running({"fds", "out", "3", "err", "4"}));
  for (int fd = 0; fd < 3; ++fd) {
    if (saved[fd] >= 0) ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ASSERT_TRUE(child) << child.error();
  auto captured = child->wait_with_output();
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out, "0 1 2\n" + fixtures::pattern(fixtures::Stream::out, 3));
  EXPECT_EQ(captured->err, fixtures::pattern(fixtures::Stream::err, 4));
  EXPECT_EQ(captured->status, 0);
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(PosixOwnedHandle, ClosesWhatItOwnsExactlyOnce) {
  const int first = open_null();
  const int second = open_null();
  {
    OwnedHandle handle(first);
    handle.reset(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));

    OwnedHandle taker(open_null());
    const int taker_old = taker.get();
    taker = std::move(handle);
    EXPECT_FALSE(is_open(taker_old));
    EXPECT_EQ(taker.get(), second);
    EXPECT_FALSE(handle.valid());  // NOLINT(bugprone-use-after-move): moved-from is empty

    const int kept = OwnedHandle(open_null()).release();
    EXPECT_TRUE(is_open(kept));
    ::close(kept);
  }
  EXPECT_FALSE(is_open(second));
}

TEST(PosixJob, ArmsTheParentDeathSignalOnlyForJobReadyChildren) {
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
TEST(PosixJob, TellsOnlyJobReadyChildrenTheApplicationsId) {
  struct Unset {
    ~Unset() { ::unsetenv(k_job_parent_variable); }
  } unset;
  ::setenv(k_job_parent_variable, "stale", 1);  // as if inherited from an earlier start
  const std::string ours = std::string(k_job_parent_variable) + "=" + std::to_string(::getpid());
  for (const auto& [job_ready, expected] :
       {std::pair{false, std::string(k_job_parent_variable) + "=stale\n"}, {true, ours + "\n"}}) {
    SCOPED_TRACE(job_ready ? "job-ready" : "plain");
    Child child = start({"env", k_job_parent_variable, "env", "TMPDIR"}, job_ready);
    auto captured = child.wait_with_output();
    ASSERT_TRUE(captured) << captured.error();
    // The rest of the environment as it is.
    const char* tmpdir = std::getenv("TMPDIR");
    EXPECT_EQ(captured->out, expected + (tmpdir ? "TMPDIR=" + std::string(tmpdir) + "\n" : ""));
  }
}

TEST(PosixJob, BindsOnlyRunningJobReadyChildren) {
  Child plain = start({"sleep", "60000"}, false);
  Child ready = start({"sleep", "60000"}, true);
  Child ended_unreaped = start({"exit", "0"}, true);
  Child ended_reaped = start({"exit", "0"}, true);
  ASSERT_TRUE(wait_unobserved(ended_unreaped.pid()));
  EXPECT_EQ(ended_reaped.wait().value(), 0);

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
      {"no such process", unused_pid(), false},
      {"pid 0", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bound = bind_to_job(c.pid);
    EXPECT_EQ(bool(bound), c.bound);
    if (!bound) {
      EXPECT_EQ(bound.error().step, JobStep::open_process);
      EXPECT_FALSE(bound.error().reason.empty());
      EXPECT_EQ(bound.error().message, bind_failure_message(c.pid, bound.error()));
    }
  }
  EXPECT_EQ(bind_to_job(unused_pid()).error().reason, os_error_text(ESRCH));

  for (Child* child : {&plain, &ready}) {
    EXPECT_TRUE(child->kill());
    EXPECT_EQ(child->wait().value(), 128 + SIGKILL);
  }
  EXPECT_EQ(ended_unreaped.wait().value(), 0);
}

// The kernel hides the program of a process that gained file capabilities
// even from its own user, and keeps only 15 bytes of its name.
TEST(PosixProcessList, NamesTheUsersOwnProgramWithCapabilitiesInFull) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root: setcap, and a run as nobody";
  ScratchFolder tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path program = copy_child_as(tmp.path() / kCompanion);
  const fs::path lister = copy_child_as(tmp.path() / "lister");
  for (const auto& file : {program, lister}) fs::permissions(file, fs::perms(0755));
  auto setcap = run_program("/usr/sbin/setcap", {"cap_net_admin+ep", program.string()});
  ASSERT_EQ(setcap.status, 0) << setcap.err;
  const std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                              "--"};

  auto options = child_running(as_nobody);
  options.program = "/usr/bin/setpriv";
  options.args.insert(options.args.end(), {program.string(), "sleep", "60000"});
  auto privileged = spawn(std::move(options));
  ASSERT_TRUE(privileged) << privileged.error();
  // Named so once its program runs.
  ASSERT_TRUE(eventually(
      [&] { return names_of(privileged->pid()) == std::vector<std::string>{kCompanion}; }));

  std::vector<std::string> args = as_nobody;
  args.insert(args.end(), {lister.string(), "ps", kCompanion});
  auto listed = run_program("/usr/bin/setpriv", args);
  EXPECT_EQ(listed.out, std::to_string(privileged->pid()) + " 1\n") << listed.err;
  // Unreadable indeed: else this case would prove nothing.
  args = as_nobody;
  args.insert(args.end(),
              {"/usr/bin/readlink", "/proc/" + std::to_string(privileged->pid()) + "/exe"});
  EXPECT_NE(run_program("/usr/bin/setpriv", args).status, 0);

  ASSERT_TRUE(privileged->kill());
  EXPECT_EQ(privileged->wait().value(), 128 + SIGKILL);
}

TEST(PosixProcessList, KillProcessReturnsOnceTheProcessHasEndedEvenIfNeverReaped) {
  Adopter adopter;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  OwnedHandle read_end(fds[0]);
  SpawnOptions options;
  options.program = job_parent_program();
  options.args = {child_program().string(), "bind"};
  options.out = ToFile{OwnedHandle(fds[1])};
  auto parent = spawn(std::move(options));
  ASSERT_TRUE(parent) << parent.error();
  const std::string line = read_line(read_end.get());
  const auto grandchild = static_cast<pid_t>(std::atol(line.c_str()));
  ASSERT_GT(grandchild, 0) << "no pid from the parent: '" << line << "'";

  // Its parent sleeps and never reaps it, so waiting for it to vanish would time out.
  auto killed = kill_process(static_cast<std::uint32_t>(grandchild));
  EXPECT_TRUE(killed) << killed.error();
  EXPECT_EQ(proc_stat(grandchild).state, 'Z');

  ASSERT_TRUE(parent->kill());
  EXPECT_EQ(parent->wait().value(), 128 + SIGKILL);
  int raw = 0;
  ASSERT_EQ(::waitpid(grandchild, &raw, 0), grandchild);  // handed to us as the adopter
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << raw;
}

// What `call` writes on standard error.
template <class Call>
std::string standard_error_of(Call call) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return "(no temporary file)";
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(::fileno(file), 2);
  call();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  std::rewind(file);
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// Without XDG_RUNTIME_DIR, another user who makes "tenvar-<uid>" first must
// not stop the user for good: a folder of the user's alone stands in, says
// why once, and stays the one folder of the run (and of the next runs).
TEST(PosixTempDir, AWorkingFolderNameAnotherUserTookGivesWayToAPrivateOne) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root: the other user is nobody";
  ScratchFolder tmp;
  fs::permissions(tmp.path(), fs::perms(01777));  // shared, as /tmp is
  const fs::path fixed = tmp.path() / ("tenvar-" + std::to_string(::geteuid()));
  auto as_nobody = [](const fs::path& dir) {
    return run_program("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                            "--", "/bin/mkdir", "-m", "0700", dir.string()});
  };
  auto made = as_nobody(fixed);
  ASSERT_EQ(made.status, 0) << made.err;
  // Stand-in candidates that sort first but are not the user's alone.
  const fs::path others = tmp.path() / (fixed.filename().string() + "-000000");
  made = as_nobody(others);
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path open_one = tmp.path() / (fixed.filename().string() + "-000001");
  fs::create_directory(open_one);
  fs::permissions(open_one, fs::perms(0755));

  fs::path chosen;
  std::string said;
  {
    TempFolderAt pointed(tmp.path());
    said = standard_error_of([&] { chosen = private_temp_dir(); });
    EXPECT_NE(chosen, fixed);
    EXPECT_NE(chosen, others);
    EXPECT_NE(chosen, open_one);
    EXPECT_EQ(chosen.parent_path(), tmp.path());
    EXPECT_TRUE(chosen.filename().string().starts_with(fixed.filename().string() + "-")) << chosen;
    EXPECT_TRUE(check_private_dir(chosen)) << chosen;
    ASSERT_TRUE(ensure_private_dir(chosen));
    EXPECT_TRUE(create_truncated(chosen / "proxy_stdout.log"));
    // The endpoint and every later caller agree, without a second line.
    EXPECT_EQ(standard_error_of([&] {
                EXPECT_EQ(private_temp_dir(), chosen);
                EXPECT_EQ(user_endpoint_path("id").parent_path(), chosen);
              }),
              "");
  }
  EXPECT_EQ(said, "working folder " + fixed.string() +
                      " belongs to another user (uid 65534): " + "using " + chosen.string() + "\n");
  EXPECT_TRUE(fs::is_empty(fixed)) << "nothing went into the other user's folder";

  // Resolved afresh (another temporary folder meanwhile, as a next run would):
  // the same stand-in, not one more.
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  {
    TempFolderAt pointed(elsewhere);
    (void)private_temp_dir();
  }
  TempFolderAt again(tmp.path());
  EXPECT_EQ(private_temp_dir(), chosen);
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(tmp.path()))
    folders += entry.path().filename().string().starts_with("tenvar-");
  EXPECT_EQ(folders, 4u) << "the other user's, the two planted and the one stand-in";
}

// The fixed name is made, for the user alone, when it is chosen: no other
// user can take it before its use, and the run keeps it.
TEST(PosixTempDir, AMissingWorkingFolderIsMadeWhenChosen) {
  ScratchFolder tmp;
  fs::permissions(tmp.path(), fs::perms(01777));
  const fs::path fixed = tmp.path() / ("tenvar-" + std::to_string(::geteuid()));
  TempFolderAt pointed(tmp.path());
  std::string said = standard_error_of([&] { EXPECT_EQ(private_temp_dir(), fixed); });
  EXPECT_EQ(said, "");
  EXPECT_TRUE(check_private_dir(fixed)) << "not made at once, or not the user's alone";
  EXPECT_EQ(private_temp_dir(), fixed);
}

}  // namespace
}  // namespace tenvar::platform
