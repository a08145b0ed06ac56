/*
 * Exercises spawn and Child against the fixture child program, whose steps print its arguments,
 * folder, output patterns and descriptors, or exit with chosen codes. Most checks run once plain
 * and once job-ready, since both kinds of start must behave alike. The tests cover arguments
 * passed unchanged, and failures reported with the system's error text that leave no zombie or
 * descriptor behind. They check exit and signal statuses answered again after one collection,
 * output sent to files or pipes and drained without deadlock, and time and size bounds that kill
 * the child. Input and handle inheritance, concurrent starts from many threads, and detached
 * starts are covered too.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>

#include "pattern.hpp"
#include "platform/detached_process.hpp"
#include "platform/file.hpp"
#include "platform/os_error.hpp"
#include "platform/process_list.hpp"
#include "support.hpp"

namespace tenvar::platform {
namespace {

namespace fs = std::filesystem;
using fixtures::pattern;
using fixtures::Stream;
using namespace platform_testing;

// Spawns and records any failure, then unwraps the result so a test can use the Child directly.
Child start(SpawnOptions options) {
  auto child = spawn(std::move(options));
  EXPECT_TRUE(child) << child.error();
  return std::move(child).value();
}

TEST(PlatformSpawn, PassesEveryArgumentUnchanged) {
  // Covers empty and blank arguments, quotes, backslashes before quotes and at the end, shell
  // metacharacters, control characters and multi-byte UTF-8. The literal is split before "de"
  // because a hex escape would otherwise take the hex digits d and e into itself.
  const std::vector<std::string> tricky = {"plain",
                                           "",
                                           "two words",
                                           "\"double quoted\"",
                                           "'single'",
                                           "tab\there",
                                           "tab\tand\nnewline",
                                           "quote\"inside",
                                           "\"",
                                           "\\",
                                           "back\\slash\\",
                                           "trailing\\",
                                           "trailing space\\",
                                           "back\\\\slashes\\\\\"quote",
                                           "C:\\Program Files\\x y\\",
                                           "*",
                                           "$HOME",
                                           "a;b|c&d",
                                           " ",
                                           "--flag=a b",
                                           "-config",
                                           "a\nb",
                                           "\xc3\xbcnic\xc3\xb6"
                                           "de",
                                           "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
                                           "emoji \xf0\x9f\x98\x80"};
  // As the system splits the command line, and as current_arguments() answers it.
  for (const char* probe : {"argv", "arguments"}) {
    for (const bool job_ready : {false, true}) {
      SCOPED_TRACE(std::string(probe) + (job_ready ? " (job-ready)" : ""));
      auto options = child_running({probe});
      options.args.insert(options.args.end(), tricky.begin(), tricky.end());
      options.job_ready = job_ready;
      // Copied before options is moved into run.
      std::vector<std::string> expected = options.args;
      // The output is split at NUL bytes, which no argument can hold, so the arguments come back
      // exactly. seen[0] is the program's own path, and the rest must match options.args, probe
      // name included.
      const auto seen = split_at_nul(run(std::move(options)).out);
      ASSERT_EQ(seen.size(), expected.size() + 1);
      EXPECT_EQ(utf8_path(seen[0]), child_program());
      for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i + 1], expected[i]) << i;
    }
  }
}

TEST(PlatformSpawn, RunsTheProgramAsGivenAgainstTheCurrentFolder) {
  CurrentFolder beside_child(child_program().parent_path());
  {
    SCOPED_TRACE("its name");
    auto options = child_running({"argv"});
    options.program = child_program().filename();  // only the current folder can supply it
    const auto argv = split_at_nul(run(std::move(options)).out);
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], child_program().filename().string());
  }
  {
    SCOPED_TRACE("its folder");
    // "folder" prints the working directory before the run exits with 12, so one run checks the
    // folder and shows that later steps still run.
    auto options = child_running({"folder", "exit", "12"});
    options.program = child_program().filename();
    const auto captured = run(std::move(options));
    EXPECT_EQ(captured.status, 12);
    // The child works in the folder it was started from.
    EXPECT_TRUE(fs::equivalent(utf8_path(captured.out), child_program().parent_path()));
  }
}

TEST(PlatformSpawn, ReportsWhyTheChildCouldNotStartAndLeavesNothingBehind) {
  ScratchFolder folder;
  CurrentFolder inside(folder.path());
  // The suffix gives each file the name form a program has on this system; on Linux it is empty.
  const fs::path a_folder = folder.path() / ("folder" + std::string(k_program_suffix));
  fs::create_directory(a_folder);
  const fs::path script = folder.path() / ("plain" + std::string(k_program_suffix));
  // A valid script left without execute permission, so starting it fails with the access error
  // instead of running it.
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path text = folder.path() / ("text" + std::string(k_program_suffix));
  std::ofstream(text) << "text";
  // This file may be executed but holds no recognisable program format, which the system refuses
  // as not a program.
  fs::permissions(text, fs::perms::owner_all);

  struct Case {
    const char* name;
    fs::path program;
    std::vector<std::string> args;
    std::vector<int> errors;  // the system's own first; Wine answers a folder differently
  };
  const Case cases[] = {
      {"missing program", folder.path() / "missing", {}, {errors::not_found}},
      {"missing folder", folder.path() / "nowhere" / "missing", {}, {errors::path_not_found}},
      {"a folder", a_folder, {}, {errors::a_folder, errors::a_folder_under_wine}},
      {"not executable", script, {}, {errors::not_executable}},
      {"no program inside", text, {}, {errors::not_a_program}},
      {"bare name is not looked up on PATH",
       k_program_on_path,
       {"-c", "exit 0"},
       {errors::not_found}},
      {"NUL inside an argument",
       child_program(),
       {"argv", std::string("a\0b", 3)},
       {errors::invalid_argument}},
  };
  // Taken before any failed start, so a zombie or descriptor left by any of the fourteen attempts
  // (seven cases, plain and job-ready) shows up in the comparisons after the loop.
  const auto children_before = leftover_children();
  const auto handles_before = open_handle_count();
  for (const bool job_ready : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (job_ready ? " (job-ready)" : ""));
      SpawnOptions options = child_running(c.args);
      options.program = c.program;
      options.job_ready = job_ready;
      auto child = spawn(std::move(options));
      ASSERT_FALSE(child);
      bool known = false;
      // A failure counts as known when its text equals the system's text for any of the case's
      // accepted codes.
      for (const int error : c.errors) known = known || child.error() == os_error_text(error);
      EXPECT_TRUE(known) << child.error();
    }
  }
  EXPECT_EQ(leftover_children(), children_before);
  // open_handle_count answers nullopt where a system offers no count, and then the handle check is
  // skipped.
  if (handles_before) {
    EXPECT_EQ(open_handle_count(), handles_before);
  }
}

TEST(PlatformSpawn, RefusesArgumentsTheSystemCannotCarry) {
  // An argument of exactly the largest size is still accepted and reaches the child whole. One
  // 10000 bytes longer must be refused with the system's too-long error rather than cut.
  const std::string long_one(max_argument_bytes(), 'x');
  const auto captured = run(child_running({"argv", long_one}));
  EXPECT_NE(captured.out.find(long_one), std::string::npos);

  const std::string too_long(max_argument_bytes() + 10000, 'y');
  for (const bool job_ready : {false, true}) {
    SCOPED_TRACE(job_ready ? "job-ready" : "plain");
    auto options = child_running({"argv", too_long});
    options.job_ready = job_ready;
    auto refused = spawn(std::move(options));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), os_error_text(errors::too_long));
  }
}

TEST(PlatformSpawn, RefusesArgumentsThatAreNotUtf8) {
  TENVAR_SKIP_UNLESS(Needs::utf16_command_line);
  auto refused = spawn(child_running({"argv", "\xff\xfe"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), os_error_text(errors::invalid_argument));
}

// Steps for the child, and the status its end must be answered with.
struct StatusCase {
  const char* name;
  std::vector<std::string> steps;
  std::int32_t status;
};

// Runs each case's child to its end, plain and job-ready, and checks the
// status it answers, the first time and again.
void expect_statuses(std::initializer_list<StatusCase> cases) {
  // ReportsExitCodes, for example, runs its four cases as eight children, each asked through wait,
  // then try_wait, then wait again.
  for (const bool job_ready : {false, true}) {
    for (const StatusCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (job_ready ? " (job-ready)" : ""));
      auto options = child_running(c.steps);
      options.job_ready = job_ready;
      Child child = start(std::move(options));
      auto status = child.wait();
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(*status, c.status);
      // Once seen, the same end is answered again.
      EXPECT_EQ(child.try_wait().value(), std::optional<std::int32_t>(c.status));
      EXPECT_EQ(child.wait().value(), c.status);
    }
  }
}

TEST(PlatformChild, ReportsExitCodes) {
  expect_statuses({
      {"exit 0", {"exit", "0"}, 0},
      {"exit 3", {"exit", "3"}, 3},
      {"exit 255", {"exit", "255"}, 255},
      {"end of main", {}, 0},
  });
}

// 0xC0000005 is 3221225477, above the signed 32-bit range, so read as a signed number it is
// 3221225477 − 4294967296 = −1073741819.
TEST(PlatformChild, AnswersExitCodesAsSigned32BitNumbers) {
  TENVAR_SKIP_UNLESS(Needs::wide_exit_codes);
  expect_statuses({
      {"256", {"exit", "256"}, 256},
      {"70000", {"exit", "70000"}, 70000},
      {"-1", {"exit", "-1"}, -1},
      {"an access violation", {"exit", "0xC0000005"}, -1073741819},
  });
}

// The signal step goes on only if the child survives. Each of these signals ends it first, so the
// trailing "exit 0" never runs, and SIGTERM, for one, answers 128 + 15 = 143.
TEST(PlatformChild, ReportsDeathBySignalAs128PlusN) {
  TENVAR_SKIP_UNLESS(Needs::signals);
  expect_statuses({
      {"SIGTERM", {"signal", "15", "exit", "0"}, 128 + 15},
      {"SIGKILL", {"signal", "9", "exit", "0"}, 128 + 9},
      {"SIGUSR1", {"signal", "10", "exit", "0"}, 128 + 10},
  });
}

TEST(PlatformChild, TryWaitAnswersNothingWhileRunningThenTheSameStatusEveryTime) {
  Child child = start(child_running({"sleep", "600000"}));
  EXPECT_NE(child.pid(), 0u);

  auto running = child.try_wait();
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(*running, std::nullopt);

  ASSERT_TRUE(child.kill());
  EXPECT_EQ(child.wait().value(), k_killed_status);
  // Asked twice to show that the status stays put after the first collection.
  for (int again = 0; again < 2; ++again) {
    auto ended = child.try_wait();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, std::optional<std::int32_t>(k_killed_status));
  }
  // Answered from the record: asking the system again would fail.
  EXPECT_EQ(child.wait().value(), k_killed_status);
  // Killing a child that was already collected still counts as done.
  EXPECT_TRUE(child.kill());
}

TEST(PlatformChild, SeesAnEndNobodyWaitedForAndCountsKillingItAsDone) {
  Child child = start(child_running({"exit", "3"}));
  const std::uint32_t pid = child.pid();
  // Ended, but not yet looked at through the Child.
  ASSERT_TRUE(wait_unobserved(pid));

  // The child has ended but is still uncollected, because wait_unobserved used WNOWAIT; killing it
  // counts as success.
  EXPECT_TRUE(child.kill());
  auto status = child.try_wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, std::optional<std::int32_t>(3));  // the kill came too late to change it
  EXPECT_TRUE(child.kill());
  EXPECT_EQ(child.wait().value(), 3);
  // Collected exactly once.
  EXPECT_TRUE(collected(pid));
}

TEST(PlatformChild, ReleasingAChildLeavesItRunningButClosesItsPipes) {
  Child sleeper = start(child_running({"sleep", "600000"}));
  const std::uint32_t sleeper_pid = sleeper.pid();
  Watch sleeper_watch(sleeper_pid);
  // Writes far more than a pipe holds, so it only ends once the read end is gone.
  Child writer = start(child_running({"out", "100000000"}));
  // Both watches are opened before the Childs are released, so their pidfds keep following these
  // two processes.
  Watch writer_watch(writer.pid());
  ASSERT_TRUE(sleeper_watch.valid() && writer_watch.valid());
  { [[maybe_unused]] Child released = std::move(sleeper); }
  { [[maybe_unused]] Child released = std::move(writer); }

  // Releasing leaves the sleeper running. The writer is blocked on a full pipe, gets SIGPIPE once
  // the read end closes, and ends with 128 + SIGPIPE. Watch collects both, since released children
  // are still this process's to reap.
  EXPECT_FALSE(sleeper_watch.ended_within(0));
  ASSERT_TRUE(writer_watch.ended_within(5000));
  EXPECT_EQ(writer_watch.collect(), std::optional<std::int32_t>(k_broken_pipe_status));

  // The sleeper must be killed here, since nothing else ends it.
  EXPECT_TRUE(kill_process(sleeper_pid));
  EXPECT_EQ(sleeper_watch.collect(), std::optional<std::int32_t>(k_killed_status));
}

TEST(PlatformSpawn, WritesOutputsIntoFilesTheCallerOpenedThatOthersMayOpen) {
  for (const bool no_console_window : {false, true}) {
    SCOPED_TRACE(no_console_window ? "no console window" : "console");
    ScratchFolder folder;
    const fs::path out_path = folder.path() / "out.log";
    const fs::path err_path = folder.path() / "err.log";
    // Both files are first filled with more bytes than the child will write, 100000 against 70000
    // and 10000 against 2000. Any byte left over from before the truncation would spoil the
    // comparison.
    std::ofstream(out_path) << std::string(100000, 'z');
    std::ofstream(err_path) << std::string(10000, 'z');
    auto out = create_truncated(out_path);
    auto err = create_truncated(err_path);
    ASSERT_TRUE(out && err);
    // Counted after both files are open, so handing both to the child must lower the count by
    // exactly two.
    const auto handles_before = open_handle_count();

    auto options = child_running({"out", "70000", "err", "2000", "exit", "5"});
    options.out = ToFile{std::move(out).value()};
    options.err = ToFile{std::move(err).value()};
    options.no_console_window = no_console_window;
    Child child = start(std::move(options));
    // The 60-second bound keeps a hung child from stalling the test; on timeout the answer holds
    // nullopt, as the bounded-wait test checks.
    auto ended = child.wait_with_output_for(std::chrono::seconds(60));
    ASSERT_TRUE(ended && *ended) << "the child did not end";
    EXPECT_EQ((*ended)->status, 5);
    EXPECT_TRUE(read_file(out_path) == pattern(Stream::out, 70000));
    EXPECT_TRUE(read_file(err_path) == pattern(Stream::err, 2000));
    // The two handles went with the options; nothing of ours stays open.
    if (handles_before) {
      EXPECT_EQ(open_handle_count(), *handles_before - 2);
    }
    // Only the child held the files: both can be deleted now.
    EXPECT_TRUE(fs::remove(out_path));
    EXPECT_TRUE(fs::remove(err_path));
  }
}

TEST(PlatformSpawn, CapturesEachPipeSeparately) {
  ScratchFolder folder;
  {
    SCOPED_TRACE("both piped");
    const auto captured = run(child_running({"out", "5", "err", "7", "exit", "4"}));
    EXPECT_EQ(captured.out, pattern(Stream::out, 5));
    EXPECT_EQ(captured.err, pattern(Stream::err, 7));
    EXPECT_EQ(captured.status, 4);
  }
  {
    SCOPED_TRACE("only standard output piped");
    auto options = child_running({"out", "5", "err", "7"});
    // Standard error goes to a file, so only standard output is captured and err stays empty.
    auto err = create_truncated(folder.path() / "err.log");
    ASSERT_TRUE(err);
    options.err = ToFile{std::move(err).value()};
    const auto captured = run(std::move(options));
    EXPECT_EQ(captured.out, pattern(Stream::out, 5));
    EXPECT_EQ(captured.err, "");
    EXPECT_EQ(read_file(folder.path() / "err.log"), pattern(Stream::err, 7));
  }
}

TEST(PlatformSpawn, CapturesBothPipesWhateverTheirSizes) {
  struct Case {
    std::size_t out;
    std::size_t err;
  };
  // Large outputs on both at once would deadlock a reader that drains one pipe first.
  for (const Case c :
       {Case{0, 0}, Case{1, 0}, Case{0, 7}, Case{65536, 65537}, Case{3 << 20, 2 << 20}}) {
    // The cases span no output, output on one stream only, just past 65536 bytes on both, and 3
    // MiB against 2 MiB.
    SCOPED_TRACE(std::to_string(c.out) + "/" + std::to_string(c.err));
    Child child = start(
        child_running({"out", std::to_string(c.out), "err", std::to_string(c.err), "exit", "5"}));
    auto captured = child.wait_with_output();
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_TRUE(captured->out == pattern(Stream::out, c.out)) << captured->out.size();
    EXPECT_TRUE(captured->err == pattern(Stream::err, c.err)) << captured->err.size();
    EXPECT_EQ(captured->status, 5);
    // No size bound is passed here, so overflowed must stay false at any size.
    EXPECT_FALSE(captured->overflowed);
  }
}

TEST(PlatformSpawn, WaitWithOutputDrainsBothPipesWhicheverFillsFirst) {
  // Far beyond a pipe's buffer: reading one pipe to its end before the other deadlocks.
  const std::size_t size = 5 * 1024 * 1024 + 7;
  const std::string count = std::to_string(size);
  for (const auto& steps : {std::vector<std::string>{"out", count, "err", count, "exit", "9"},
                            std::vector<std::string>{"err", count, "out", count, "exit", "9"}}) {
    SCOPED_TRACE(steps[0] + " first");
    auto child = spawn(child_running(steps));
    ASSERT_TRUE(child) << child.error();
    // Runs the wait on another thread so the test can notice a hang. child is captured by
    // reference and outlives the future, because get() is called in the same iteration.
    auto draining = std::async(std::launch::async, [&] { return child->wait_with_output(); });
    // A deadlock would hang here for good; killing the child unblocks both sides.
    if (draining.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      (void)kill_process(child->pid());
      ADD_FAILURE() << "wait_with_output deadlocked";
    }
    // Returns once the wait has ended, either on its own or because the kill above ended the
    // child.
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

TEST(PlatformSpawn, BoundedWaitKillsAChildThatRunsTooLong) {
  for (const bool job_ready : {false, true}) {
    SCOPED_TRACE(job_ready ? "job-ready" : "plain");
    auto slow = child_running({"out", "10", "sleep", "600000"});
    slow.job_ready = job_ready;
    Child child = start(std::move(slow));
    // 300 ms is far shorter than the child's sleep, so the wait must time out, answering nullopt
    // rather than an error.
    auto captured = child.wait_with_output_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(*captured, std::nullopt);
    // Killed and collected on return.
    EXPECT_EQ(child.try_wait().value(), std::optional<std::int32_t>(k_killed_status));

    // The quick child shows that a bounded wait which ends in time still gives the full output and
    // the exit status.
    auto fast = child_running({"out", "100", "exit", "4"});
    fast.job_ready = job_ready;
    Child quick = start(std::move(fast));
    auto done = quick.wait_with_output_for(std::chrono::seconds(60));
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->status, 4);
    EXPECT_EQ((*done)->out, pattern(Stream::out, 100));
    EXPECT_FALSE((*done)->overflowed);
  }
}

TEST(PlatformSpawn, BoundedWaitKillsAChildWhoseOutputsPassTheBound) {
  for (const char* stream : {"out", "err"}) {
    SCOPED_TRACE(stream);
    Child child = start(child_running({stream, "4000000", "sleep", "600000"}));
    // The 100000-byte bound counts both streams together. The child writes 4000000 bytes on one of
    // them, so the wait must stop, kill it and keep only what fits.
    auto captured = child.wait_with_output_for(std::chrono::seconds(60), 100000);
    ASSERT_TRUE(captured && *captured) << (captured ? "timed out" : captured.error());
    EXPECT_TRUE((*captured)->overflowed);
    EXPECT_LE((*captured)->out.size() + (*captured)->err.size(), 100000u);
    // Whatever was kept must be a prefix of the pattern, with no bytes dropped or reordered before
    // the stop.
    EXPECT_EQ((*captured)->out, pattern(Stream::out, (*captured)->out.size()));
    EXPECT_EQ((*captured)->err, pattern(Stream::err, (*captured)->err.size()));
    EXPECT_EQ((*captured)->status, k_killed_status);
    EXPECT_EQ(child.try_wait().value(), std::optional<std::int32_t>(k_killed_status));
  }

  Child within = start(child_running({"out", "1000", "err", "1000"}));
  // 1000 + 1000 bytes exactly fill a bound of 2000, so reaching the bound is not an overflow.
  auto fits = within.wait_with_output_for(std::chrono::seconds(60), 2000);
  ASSERT_TRUE(fits && *fits);
  EXPECT_FALSE((*fits)->overflowed);
  EXPECT_EQ((*fits)->out, pattern(Stream::out, 1000));
  EXPECT_EQ((*fits)->err, pattern(Stream::err, 1000));
  EXPECT_EQ((*fits)->status, 0);
}

TEST(PlatformSpawn, EmptyInputIsAtItsEndAndInheritedInputIsTheParents) {
  const std::pair<Input, std::string> cases[] = {{Input::empty, ""},
                                                 {Input::inherit, "from the parent"}};
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(expected.empty() ? "empty" : "inherit");
    // Built inside the loop so that each case reads a fresh pipe holding the text, followed by its
    // end.
    StdinHolding stdin_holding("from the parent");
    // cat copies standard input to the output until its end: nothing for empty input, the parent's
    // text when input is inherited.
    auto options = child_running({"cat", "exit", "0"});
    options.in = input;
    const auto captured = run(std::move(options));
    EXPECT_EQ(captured.out, expected);
    EXPECT_EQ(captured.status, 0);
  }
}

TEST(PlatformSpawn, ChildInheritsOnlyTheHandlesChosenForIt) {
  // An inheritable handle of the parent's that no redirection names.
  InheritableHandle handle;
  ASSERT_TRUE(handle.valid());
  for (const bool job_ready : {false, true}) {
    SCOPED_TRACE(job_ready ? "job-ready" : "plain");
    auto options = child_running({"inherited", handle.value()});
    options.job_ready = job_ready;
    // The "inherited" step exits with 10 when the descriptor is open in the child and with 11 when
    // it is not. So 11 means spawn kept the descriptor out even though it is not close-on-exec.
    EXPECT_EQ(start(std::move(options)).wait().value(), 11);
  }
  // The probe itself sees a handle that is inherited: a start that lets every
  // inheritable handle through.
  EXPECT_EQ(run_inheriting_everything(child_program(), {"inherited", handle.value()}), 10);
}

TEST(PlatformSpawn, ManyThreadsSpawnAtOnceWithoutMixingUp) {
  const auto handles_before = open_handle_count();
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Keeps each child's code distinct and within 1 to 250. Here t*12 + i reaches at most 95,
        // giving codes 1 to 96. Thread 2's fourth child (i = 3), for example, gets 1 + 27 = 28 and
        // writes 29 bytes to standard error.
        const int code = 1 + (t * kEach + i) % 250;
        // Every other thread's pipes are open meanwhile; none may reach this child.
        std::vector<std::string> steps = descriptor_probe();
        steps.insert(steps.end(), {"out", std::to_string(code), "err", std::to_string(code + 1),
                                   "exit", std::to_string(code)});
        auto options = child_running(std::move(steps));
        // Every other child is job-ready, so both kinds of start run at the same time.
        options.job_ready = i % 2 == 1;
        auto child = spawn(std::move(options));
        // A failure is recorded and the loop moves on, so one bad start does not stop this
        // thread's remaining children.
        if (!child) {
          ADD_FAILURE() << "spawn: " << child.error();
          continue;
        }
        auto captured = child->wait_with_output();
        if (!captured) {
          ADD_FAILURE() << "wait_with_output: " << captured.error();
          continue;
        }
        // The descriptor probe prints first. Seeing only the standard three shows that no pipe
        // another thread held open at the time reached this child.
        EXPECT_EQ(captured->out, standard_descriptors_only() + pattern(Stream::out, code))
            << "thread " << t << " child " << i;
        EXPECT_EQ(captured->err, pattern(Stream::err, code + 1));
        EXPECT_EQ(captured->status, code);
      }
    });
  }
  // Every thread is joined before the count is taken, so each child's pipes have had their chance
  // to close.
  for (auto& thread : threads) thread.join();
  if (handles_before) {
    EXPECT_EQ(open_handle_count(), handles_before);
  }
}

TEST(PlatformSpawn, DetachedStartRunsOnWithoutTheCaller) {
  ScratchFolder folder;
  const auto children_before = leftover_children();
  auto out = create_truncated(folder.path() / "detached.log");
  ASSERT_TRUE(out);
  SpawnOptions options = child_running({"out", "321"});
  options.out = ToFile{std::move(*out)};
  // Standard error stays the test's own, while standard output goes to the file that is polled
  // below.
  options.err = Inherit{};
  ASSERT_TRUE(start_detached(std::move(options)));
  EXPECT_TRUE(eventually(
      [&] { return read_file(folder.path() / "detached.log") == pattern(Stream::out, 321); }));
  // The file is closed once the child has gone.
  EXPECT_TRUE(eventually([&] {
    // The error_code form makes a failed removal answer false, so eventually retries instead of
    // facing a thrown exception.
    std::error_code ignored;
    return fs::remove(folder.path() / "detached.log", ignored);
  }));
  // It leaves nothing to collect behind.
  EXPECT_TRUE(eventually([&] { return leftover_children() == children_before; }));

  // An empty step list; with the program missing, start_detached must fail at once with the
  // not-found text.
  SpawnOptions missing = child_running({});
  missing.program = folder.path() / ("missing" + std::string(k_program_suffix));
  auto refused = start_detached(std::move(missing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), os_error_text(errors::not_found));
}

}  // namespace
}  // namespace tenvar::platform
