/*
 * Tests spawn and Child from platform/process end to end, each time launching the helper kChild
 * with steps built by child_running and checking what it reports back. Most cases run with
 * job_ready off and on, so both launch paths must behave alike. Output comes back through pipes
 * drained by wait_with_output or through files handed over as ToFile. Statuses follow one rule:
 * exit code N, or 128 + N for death by signal N. Several tests compare zombie and open-descriptor
 * counts before and after, so failed and concurrent spawns must leak neither. Tests that change
 * process-wide state (stdin, signal disposition and mask, descriptors 0-2, current folder) restore
 * it before they end.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "pattern.hpp"
#include "platform/file.hpp"
#include "platform/os_error.hpp"
#include "support/scoped_tmpdir.hpp"
#include "test_support.hpp"

namespace tenvar::platform {
namespace {

namespace fs = std::filesystem;
using fixtures::pattern;
using fixtures::Stream;
using tenvar::testing::child_running;
using tenvar::testing::CurrentFolder;
using tenvar::testing::kChild;
using tenvar::testing::ScopedTmpdir;

// Keeps only parts that a NUL ends, so empty arguments survive and any text after the last NUL is
// dropped; e.g. "a\0\0b" gives {"a", ""}. The helper's argv step ends each argument with a NUL.
std::vector<std::string> split_at_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// On a spawn or wait failure it records a non-fatal failure and returns a default Captured, so the
// caller's own checks still run and fail visibly.
Child::Captured run(SpawnOptions options) {
  auto child = spawn(std::move(options));
  if (!child) {
    ADD_FAILURE() << "spawn: " << child.error();
    return {};
  }
  auto captured = child->wait_with_output();
  if (!captured) {
    ADD_FAILURE() << "wait_with_output: " << captured.error();
    return {};
  }
  return std::move(captured).value();
}

// Puts a pipe holding `text` (and then EOF) on this process's stdin while it lives.
class StdinHolding {
 public:
  // The original stdin is saved at 3 or above with close-on-exec, so the copy can't take slot 0 or
  // reach a child. The write end is closed after writing, so a reader gets the text and then end
  // of file; the text must fit the pipe buffer, since it is written before anyone reads.
  explicit StdinHolding(const std::string& text)
      : saved_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    if (fds[0] != STDIN_FILENO) {  // with our stdin closed, the pipe itself lands on 0
      ::dup2(fds[0], STDIN_FILENO);
      ::close(fds[0]);
    }
  }
  // With a saved stdin it is put back on 0; with none, saved_ is -1 and 0 is closed again to match
  // the state before.
  ~StdinHolding() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    } else {
      ::close(STDIN_FILENO);
    }
  }
  StdinHolding(const StdinHolding&) = delete;
  StdinHolding& operator=(const StdinHolding&) = delete;

 private:
  // Duplicate of the original stdin, or -1 when this process had none.
  int saved_;
};

TEST(PlatformSpawn, PassesEveryArgumentUnchanged) {
  // Quotes, empty and blank strings, shell metacharacters, control characters and UTF-8 bytes, any
  // of which a shell or a split on spaces would alter. The last literal is split so the hex escape
  // does not swallow the "de" after it.
  const std::vector<std::string> tricky = {"two words",
                                           "\"double quoted\"",
                                           "'single'",
                                           "",
                                           "back\\slash\\",
                                           "tab\tand\nnewline",
                                           "*",
                                           "$HOME",
                                           "a;b|c&d",
                                           " ",
                                           "--flag=a b",
                                           "\xc3\xbcnic\xc3\xb6"
                                           "de"};
  for (const bool job_ready : {false, true}) {
    SCOPED_TRACE(job_ready ? "job-ready" : "plain");
    auto options = child_running({"argv"});
    options.args.insert(options.args.end(), tricky.begin(), tricky.end());
    options.job_ready = job_ready;
    // argv[0] is the program path exactly as given, followed by the steps.
    std::vector<std::string> expected = {kChild.string(), "argv"};
    expected.insert(expected.end(), tricky.begin(), tricky.end());
    const auto captured = run(std::move(options));
    EXPECT_EQ(split_at_nul(captured.out), expected);
    EXPECT_EQ(captured.status, 0);
  }
}

TEST(PlatformSpawn, RunsTheProgramAsGivenAgainstTheCurrentFolder) {
  // Switches the current folder for this scope, so only that folder can supply a bare file name.
  CurrentFolder beside_child(kChild.parent_path());
  auto options = child_running({"argv"});
  options.program = kChild.filename();  // no slash: only the current folder can supply it
  const auto captured = run(std::move(options));
  const auto argv = split_at_nul(captured.out);
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[0], kChild.filename().string());
}

TEST(PlatformSpawn, ReportsWhyTheChildCouldNotStartAndLeavesNoZombie) {
  ScopedTmpdir tmp;
  CurrentFolder inside(tmp.path());
  const fs::path script = tmp.path() / "plain.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  // Read and write only: exec fails with EACCES despite the shebang.
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    const char* name;
    fs::path program;
    std::vector<std::string> args;
    int error;
  };
  const Case cases[] = {
      {"missing program", tmp.path() / "missing", {}, ENOENT},
      {"not executable", script, {}, EACCES},
      {"a folder", tmp.path(), {}, EACCES},
      {"bare name is not looked up on PATH", "sh", {"-c", "exit 0"}, ENOENT},
      {"NUL inside an argument", kChild, {"argv", std::string("a\0b", 3)}, EINVAL},
  };
  // Counts taken first: every failed start must reap whatever it forked and close every pipe it
  // made.
  const auto zombies_before = tenvar::testing::zombie_children();
  const auto descriptors_before = tenvar::testing::open_descriptor_count();
  for (const bool job_ready : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (job_ready ? " (job-ready)" : ""));
      SpawnOptions options = child_running(c.args);
      options.program = c.program;
      options.job_ready = job_ready;
      auto child = spawn(std::move(options));
      ASSERT_FALSE(child);
      EXPECT_EQ(child.error(), os_error_text(c.error));
    }
  }
  EXPECT_EQ(tenvar::testing::zombie_children(), zombies_before);
  EXPECT_EQ(tenvar::testing::open_descriptor_count(), descriptors_before);
}

TEST(PlatformChild, ReportsExitCodesAndDeathBySignalAs128PlusN) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::int32_t status;
  };
  const Case cases[] = {
      {"exit 0", {"exit", "0"}, 0},
      {"exit 3", {"exit", "3"}, 3},
      {"exit 255", {"exit", "255"}, 255},
      {"end of main", {}, 0},
      {"SIGTERM", {"signal", "15", "exit", "0"}, 128 + SIGTERM},
      {"SIGKILL", {"signal", "9", "exit", "0"}, 128 + SIGKILL},
      {"SIGUSR1", {"signal", "10", "exit", "0"}, 128 + SIGUSR1},
  };
  // Every case ends in one status; the kills in signal steps come from the child itself.
  for (const bool job_ready : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (job_ready ? " (job-ready)" : ""));
      auto options = child_running(c.steps);
      options.job_ready = job_ready;
      auto child = spawn(std::move(options));
      ASSERT_TRUE(child) << child.error();
      auto status = child->wait();
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(*status, c.status);
    }
  }
}

TEST(PlatformChild, StartsWithDefaultSignalHandlingWhateverTheParentSet) {
  // Ignored signals and the blocked mask survive exec unless the child resets them.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  // SIGTERM is ignored and SIGUSR1 blocked here; a child that dies by either of its own signals
  // proves both were reset after fork.
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t previous_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask), 0);

  for (const bool job_ready : {false, true}) {
    SCOPED_TRACE(job_ready ? "job-ready" : "plain");
    // Signals 15 and 10 are SIGTERM and SIGUSR1, given as text because the helper parses its
    // steps.
    for (const auto& [signal, status] : {std::pair{"15", 128 + SIGTERM}, {"10", 128 + SIGUSR1}}) {
      auto options = child_running({"signal", signal, "exit", "0"});
      options.job_ready = job_ready;
      auto child = spawn(std::move(options));
      ASSERT_TRUE(child) << child.error();
      EXPECT_EQ(child->wait().value(), status) << "signal " << signal;
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGTERM, &previous, nullptr);
}

TEST(PlatformChild, TryWaitAnswersNothingWhileRunningThenTheSameStatusEveryTime) {
  auto spawned = spawn(child_running({"sleep", "60000"}));
  ASSERT_TRUE(spawned) << spawned.error();
  Child child = std::move(spawned).value();

  auto running = child.try_wait();
  ASSERT_TRUE(running) << running.error();
  // nullopt means still running, which is distinct from an error.
  EXPECT_EQ(*running, std::nullopt);

  ASSERT_TRUE(child.kill());
  EXPECT_EQ(child.wait().value(), 128 + SIGKILL);
  // Calls after the end return the recorded status, not a fresh wait.
  for (int again = 0; again < 2; ++again) {
    auto ended = child.try_wait();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, std::optional<std::int32_t>(128 + SIGKILL));
  }
  // Answered from the record: a second waitpid would fail with ECHILD.
  EXPECT_EQ(child.wait().value(), 128 + SIGKILL);
  // Killing a child that has already been reaped still reports success.
  EXPECT_TRUE(child.kill());
}

TEST(PlatformChild, SeesAnEndNobodyWaitedForAndCountsKillingItAsDone) {
  auto child = spawn(child_running({"exit", "3"}));
  ASSERT_TRUE(child) << child.error();
  const auto pid = static_cast<pid_t>(child->pid());
  // Waits for the end without reaping, so the Child meets an ended, unreaped process.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);

  // The process ended without being reaped; kill still succeeds and counts as done.
  EXPECT_TRUE(child->kill());
  auto status = child->try_wait();
  ASSERT_TRUE(status) << status.error();
  // Exit code 3 is kept because the process had already exited before the kill.
  EXPECT_EQ(*status, std::optional<std::int32_t>(3));  // the kill came too late to change it
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(child->wait().value(), 3);
  // Reaped exactly once.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(PlatformChild, ReleasingAChildLeavesItRunningButClosesItsPipes) {
  auto sleeper = spawn(child_running({"sleep", "60000"}));
  ASSERT_TRUE(sleeper) << sleeper.error();
  const auto sleeper_pid = static_cast<pid_t>(sleeper->pid());
  // Writes far more than a pipe holds, so it only ends once the read end is gone.
  auto writer = spawn(child_running({"out", "100000000"}));
  ASSERT_TRUE(writer) << writer.error();
  const auto writer_pid = static_cast<pid_t>(writer->pid());
  // The watch handle is polled below with readable_within for up to 5000 ms to learn when the
  // writer has ended.
  tenvar::platform::OwnedHandle writer_watch = tenvar::testing::watch_process(writer_pid);
  ASSERT_TRUE(writer_watch);
  { [[maybe_unused]] Child released = std::move(sleeper).value(); }
  { [[maybe_unused]] Child released = std::move(writer).value(); }

  // Signal 0 only checks the sleeper exists; the state check rules out a zombie, which kill(pid,
  // 0) would also accept.
  EXPECT_EQ(::kill(sleeper_pid, 0), 0);
  EXPECT_NE(tenvar::testing::proc_stat(sleeper_pid).state, 'Z');
  ASSERT_TRUE(tenvar::testing::readable_within(writer_watch.get(), 5000));
  int raw = 0;
  // The writer stays our child after release, so we reap it; SIGPIPE shows it ended because its
  // stdout pipe lost its only reader.
  ASSERT_EQ(::waitpid(writer_pid, &raw, 0), writer_pid);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGPIPE) << raw;

  ::kill(sleeper_pid, SIGKILL);
  ::waitpid(sleeper_pid, nullptr, 0);
}

TEST(PlatformSpawn, WritesOutputsIntoFilesTheCallerOpened) {
  ScopedTmpdir tmp;
  const fs::path out_path = tmp.path() / "out.log";
  const fs::path err_path = tmp.path() / "err.log";
  // Both files start with 10000 bytes, so create_truncated must empty them or leftover 'z' bytes
  // would trail the child's output.
  std::ofstream(out_path) << std::string(10000, 'z');
  std::ofstream(err_path) << std::string(10000, 'z');
  auto out = create_truncated(out_path);
  auto err = create_truncated(err_path);
  ASSERT_TRUE(out && err);
  // Counted while both file handles are still ours.
  const auto descriptors_before = tenvar::testing::open_descriptor_count();

  auto options = child_running({"out", "1000", "err", "2000", "exit", "5"});
  options.out = ToFile{std::move(out).value()};
  options.err = ToFile{std::move(err).value()};
  auto child = spawn(std::move(options));
  ASSERT_TRUE(child) << child.error();
  // The helper writes 1000 and 2000 bytes of the fixture pattern, then exits 5.
  EXPECT_EQ(child->wait().value(), 5);
  EXPECT_EQ(read_file(out_path), pattern(Stream::out, 1000));
  EXPECT_EQ(read_file(err_path), pattern(Stream::err, 2000));
  // The two handles went with the options; nothing of ours stays open.
  EXPECT_EQ(tenvar::testing::open_descriptor_count(), descriptors_before - 2);
}

TEST(PlatformSpawn, CapturesEachPipeSeparately) {
  ScopedTmpdir tmp;
  {
    SCOPED_TRACE("both piped");
    const auto captured = run(child_running({"out", "5", "err", "7", "exit", "4"}));
    EXPECT_EQ(captured.out, pattern(Stream::out, 5));
    EXPECT_EQ(captured.err, pattern(Stream::err, 7));
    EXPECT_EQ(captured.status, 4);
  }
  {
    SCOPED_TRACE("only stdout piped");
    auto options = child_running({"out", "5", "err", "7"});
    auto err = create_truncated(tmp.path() / "err.log");
    ASSERT_TRUE(err);
    options.err = ToFile{std::move(err).value()};
    const auto captured = run(std::move(options));
    EXPECT_EQ(captured.out, pattern(Stream::out, 5));
    // With stderr sent to a file, nothing is captured for it.
    EXPECT_EQ(captured.err, "");
    EXPECT_EQ(read_file(tmp.path() / "err.log"), pattern(Stream::err, 7));
  }
}

TEST(PlatformSpawn, WaitWithOutputDrainsBothPipesWhicheverFillsFirst) {
  // Far beyond a pipe's buffer: reading one pipe to its end before the other deadlocks.
  const std::size_t size = 5 * 1024 * 1024 + 7;
  const std::string count = std::to_string(size);
  // Both orders, since a drain that favoured one pipe would pass in only one of them.
  for (const auto& steps : {std::vector<std::string>{"out", count, "err", count, "exit", "9"},
                            std::vector<std::string>{"err", count, "out", count, "exit", "9"}}) {
    SCOPED_TRACE(steps[0] + " first");
    auto child = spawn(child_running(steps));
    ASSERT_TRUE(child) << child.error();
    // Draining on another thread lets this one give up after 30 s.
    auto draining = std::async(std::launch::async, [&] { return child->wait_with_output(); });
    // A deadlock would hang here for good; killing the child unblocks both sides.
    if (draining.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ::kill(static_cast<pid_t>(child->pid()), SIGKILL);
      ADD_FAILURE() << "wait_with_output deadlocked";
    }
    // Returns after the drain finishes, or after the kill unblocks it.
    auto result = draining.get();
    ASSERT_TRUE(result) << result.error();
    const Child::Captured& captured = *result;
    EXPECT_EQ(captured.out.size(), size);
    EXPECT_EQ(captured.err.size(), size);
    EXPECT_TRUE(captured.out == pattern(Stream::out, size));
    EXPECT_TRUE(captured.err == pattern(Stream::err, size));
    EXPECT_EQ(captured.status, 9);
  }
}

TEST(PlatformSpawn, EmptyInputIsAtItsEndAndInheritedInputIsTheParents) {
  // Input::empty must give end of file at once even though our stdin holds text.
  const std::pair<Input, std::string> cases[] = {{Input::empty, ""},
                                                 {Input::inherit, "from the parent"}};
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(expected.empty() ? "empty" : "inherit");
    // A new holder for each case, since cat in the inherit case reads the pipe to its end.
    StdinHolding stdin_holding("from the parent");
    auto options = child_running({"cat"});
    options.in = input;
    const auto captured = run(std::move(options));
    EXPECT_EQ(captured.out, expected);
    EXPECT_EQ(captured.status, 0);
  }
}

TEST(PlatformSpawn, NoConsoleWindowGivesTheChildASessionOfItsOwn) {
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
      // The session step prints the session id, process group and the helper's own pid.
      std::istringstream(captured->out) >> sid >> group >> reported;
      EXPECT_EQ(reported, pid);
      if (no_console_window) {
        EXPECT_EQ(sid, pid);
        EXPECT_EQ(group, pid);
      } else {
        // Without the option the child shares our session and does not lead its own group.
        EXPECT_EQ(sid, ::getsid(0));
        EXPECT_NE(group, pid);
      }
    }
  }
}

TEST(PlatformSpawn, PassesOnlyTheStandardDescriptors) {
  // Inheritable on purpose: only the child's own closing keeps them out.
  const int file = ::open("/dev/null", O_RDONLY);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  for (const bool job_ready : {false, true}) {
    SCOPED_TRACE(job_ready ? "job-ready" : "plain");
    auto options = child_running({"fds"});
    options.job_ready = job_ready;
    // The fds step lists the child's open descriptors; only 0, 1 and 2 may appear.
    EXPECT_EQ(run(std::move(options)).out, "0 1 2\n");
  }
  ::close(file);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PlatformSpawn, SetsUpTheStandardDescriptorsEvenWhenTheParentHasNone) {
  // With 0-2 closed here, the pipes and /dev/null land on 0-2 themselves.
  int saved[3];
  // Saved at 10 or above with close-on-exec, so the copies neither fill 0-2 nor reach the child.
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  auto child = spawn(child_running({"fds", "out", "3", "err", "4"}));
  // Restored before any assertion, so a failure still has stdout and stderr to report on.
  for (int fd = 0; fd < 3; ++fd) {
    if (saved[fd] >= 0) ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ASSERT_TRUE(child) << child.error();
  auto captured = child->wait_with_output();
  ASSERT_TRUE(captured) << captured.error();
  // The descriptor list comes before the 3 pattern bytes because the steps run in order.
  EXPECT_EQ(captured->out, "0 1 2\n" + pattern(Stream::out, 3));
  EXPECT_EQ(captured->err, pattern(Stream::err, 4));
  EXPECT_EQ(captured->status, 0);
}

TEST(PlatformSpawn, ManyThreadsSpawnAtOnceWithoutMixingUp) {
  const auto descriptors_before = tenvar::testing::open_descriptor_count();
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Codes run from 1 to 250; with 96 children in all each gets its own code, e.g. thread 2,
        // child 5 gives 1 + 29 = 30, so a mixed-up pipe or status shows as a mismatch.
        const int code = 1 + (t * kEach + i) % 250;
        // Every other thread's pipes are open meanwhile; none may reach this child.
        auto options =
            child_running({"fds", "err", std::to_string(code), "exit", std::to_string(code)});
        // Odd-numbered children take the job-ready path, so both paths run concurrently.
        options.job_ready = i % 2 == 1;
        auto child = spawn(std::move(options));
        if (!child) {
          ADD_FAILURE() << "spawn: " << child.error();
          continue;
        }
        auto captured = child->wait_with_output();
        if (!captured) {
          ADD_FAILURE() << "wait_with_output: " << captured.error();
          continue;
        }
        EXPECT_EQ(captured->out, "0 1 2\n") << "thread " << t << " child " << i;
        EXPECT_EQ(captured->err.size(), static_cast<std::size_t>(code));
        EXPECT_EQ(captured->status, code);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Compared only after every thread has joined, when no child's pipes should remain open.
  EXPECT_EQ(tenvar::testing::open_descriptor_count(), descriptors_before);
}

}  // namespace
}  // namespace tenvar::platform
