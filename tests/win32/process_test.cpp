/*
 * Checks the Windows process layer by running the test child program, which follows steps given as
 * arguments: write a number of bytes to a stream, sleep, exit with a code, echo its arguments,
 * print its working folder, probe a handle. Each test builds SpawnOptions through child_running,
 * spawns, and reads the end back through wait, try_wait, wait_with_output or its bounded form, or
 * from files the outputs were sent to. Output is compared with pattern(), which yields the same
 * bytes the child writes, so both length and content are checked. Failures are compared with
 * os_error_text of the expected system code.
 */
#include "platform/process.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pattern.hpp"
#include "platform/detached_process.hpp"
#include "platform/file.hpp"
#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"
#include "win_support.hpp"

namespace tenvar::platform {
namespace {

using fixtures::pattern;
using fixtures::Stream;
using win32_testing::child_program;
using win32_testing::child_running;
using win32_testing::read_file;
using win32_testing::ScratchFolder;

// Returns the spawned child; when spawn fails the test is marked failed with the reason.
Child start(SpawnOptions options) {
  auto child = spawn(std::move(options));
  EXPECT_TRUE(child) << child.error();
  return std::move(child).value();
}

TEST(Win32Process, CapturesBothPipesWhateverTheirSizes) {
  struct Case {
    std::size_t out;
    std::size_t err;
  };
  // Large outputs on both at once would deadlock a reader that drains one pipe first.
  for (const Case c :
       {Case{0, 0}, Case{1, 0}, Case{0, 7}, Case{65536, 65537}, Case{3 << 20, 2 << 20}}) {
    SCOPED_TRACE(std::to_string(c.out) + "/" + std::to_string(c.err));
    Child child = start(
        child_running({"out", std::to_string(c.out), "err", std::to_string(c.err), "exit", "5"}));
    auto captured = child.wait_with_output();
    ASSERT_TRUE(captured) << captured.error();
    // EXPECT_TRUE with the size streamed keeps a mismatch from printing megabytes of output.
    EXPECT_TRUE(captured->out == pattern(Stream::out, c.out)) << captured->out.size();
    EXPECT_TRUE(captured->err == pattern(Stream::err, c.err)) << captured->err.size();
    EXPECT_EQ(captured->status, 5);
    // No byte bound was given, so nothing counts as overflow here.
    EXPECT_FALSE(captured->overflowed);
  }
}

TEST(Win32Process, WritesOutputsToFilesThatOthersMayOpen) {
  ScratchFolder folder;
  // The open file handles are moved into the options; after that only the child holds them.
  auto out = create_truncated(folder.path() / "out.log");
  auto err = create_truncated(folder.path() / "err.log");
  ASSERT_TRUE(out && err);
  SpawnOptions options = child_running({"out", "70000", "err", "1234"});
  options.out = ToFile{std::move(*out)};
  options.err = ToFile{std::move(*err)};
  options.no_console_window = true;
  Child child = start(std::move(options));
  // The outer result fails on an error; the inner optional is empty when the 60 s ran out.
  auto ended = child.wait_with_output_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended && *ended) << "the child did not end";
  EXPECT_EQ((*ended)->status, 0);
  EXPECT_TRUE(read_file(folder.path() / "out.log") == pattern(Stream::out, 70000));
  EXPECT_TRUE(read_file(folder.path() / "err.log") == pattern(Stream::err, 1234));
  // Only the child held the files: both can be deleted now.
  EXPECT_TRUE(std::filesystem::remove(folder.path() / "out.log"));
  EXPECT_TRUE(std::filesystem::remove(folder.path() / "err.log"));
}

TEST(Win32Process, AnswersExitCodesAsSigned32BitNumbers) {
  struct Case {
    const char* code;
    std::int32_t status;
  };
  // 256 and 70000 show the code is not cut to a byte; 0xC0000005 read as signed 32 bits is
  // 3221225477 minus 2^32, giving -1073741819.
  const Case cases[] = {
      {"0", 0},
      {"3", 3},
      {"255", 255},
      {"256", 256},
      {"70000", 70000},
      {"-1", -1},
      {"0xC0000005", -1073741819},  // an access violation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Child child = start(child_running({"exit", c.code}));
    EXPECT_EQ(child.wait().value(), c.status);
    // Once seen, the same end is answered again.
    EXPECT_EQ(child.try_wait().value(), std::optional<std::int32_t>(c.status));
    EXPECT_EQ(child.wait().value(), c.status);
  }
}

TEST(Win32Process, KillsWithExitCodeOneAndCountsAnEndedChildAsKilled) {
  Child child = start(child_running({"sleep", "600000"}));
  EXPECT_EQ(child.try_wait().value(), std::nullopt);
  EXPECT_NE(child.pid(), 0u);
  ASSERT_TRUE(child.kill());
  EXPECT_EQ(child.wait().value(), 1);
  // Killing a child already reaped still answers success.
  EXPECT_TRUE(child.kill());

  Child ended = start(child_running({"exit", "9"}));
  // A separate handle waits for the end without the Child seeing it, so kill is then tried on an
  // ended but unreaped child.
  win32_testing::ProcessHandle watch(ended.pid(), SYNCHRONIZE);
  ASSERT_TRUE(watch.ended_within(30000));
  EXPECT_TRUE(ended.kill());  // ended but not yet looked at
  // The child's own code 9 wins, not the 1 a kill would leave.
  EXPECT_EQ(ended.wait().value(), 9);
}

TEST(Win32Process, BoundedWaitKillsAChildThatRunsTooLong) {
  Child child = start(child_running({"out", "10", "sleep", "600000"}));
  // After 300 ms the wait gives an empty optional and kills the child, so try_wait then answers 1.
  auto captured = child.wait_with_output_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(*captured, std::nullopt);
  EXPECT_EQ(child.try_wait().value(), std::optional<std::int32_t>(1));

  Child quick = start(child_running({"out", "100", "exit", "4"}));
  auto done = quick.wait_with_output_for(std::chrono::seconds(60));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->status, 4);
  EXPECT_EQ((*done)->out, pattern(Stream::out, 100));
}

TEST(Win32Process, BoundedWaitKillsAChildWhoseOutputsPassTheBound) {
  Child child = start(child_running({"out", "4000000", "sleep", "600000"}));
  // The second argument bounds out and err together: 4,000,000 bytes pass 100,000, so the child is
  // killed (status 1) and what was kept is at most the bound and a prefix of the pattern.
  auto captured = child.wait_with_output_for(std::chrono::seconds(60), 100000);
  ASSERT_TRUE(captured && *captured) << (captured ? "timed out" : captured.error());
  EXPECT_TRUE((*captured)->overflowed);
  EXPECT_LE((*captured)->out.size() + (*captured)->err.size(), 100000u);
  EXPECT_EQ((*captured)->out, pattern(Stream::out, (*captured)->out.size()));
  EXPECT_EQ((*captured)->status, 1);

  Child within = start(child_running({"out", "1000", "err", "1000"}));
  // 1000 plus 1000 is exactly the bound of 2000 and is not an overflow, so the bound is inclusive.
  auto fits = within.wait_with_output_for(std::chrono::seconds(60), 2000);
  ASSERT_TRUE(fits && *fits);
  EXPECT_FALSE((*fits)->overflowed);
  EXPECT_EQ((*fits)->status, 0);
}

TEST(Win32Process, PassesEveryArgumentUnchanged) {
  // The first entry is replaced by the probe step below; the rest cover empties, spaces, tabs,
  // quotes and backslash runs before a quote or at the end, which the command-line quoting must
  // escape.
  const std::vector<std::string> args = {
      "argv",
      "plain",
      "",
      "two words",
      "tab\there",
      "quote\"inside",
      "\"",
      "\\",
      "trailing\\",
      "trailing space\\",
      "back\\\\slashes\\\\\"quote",
      "C:\\Program Files\\x y\\",
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",  // Cyrillic
      "emoji \xf0\x9f\x98\x80",
      "-config",
      "a\nb"};
  // As the system splits the command line, and as current_arguments() answers it.
  for (const char* probe : {"argv", "arguments"}) {
    SCOPED_TRACE(probe);
    // The probe is itself one of the arguments checked, so all of steps must come back.
    std::vector<std::string> steps = args;
    steps.front() = probe;
    Child child = start(child_running(steps));
    auto captured = child.wait_with_output();
    ASSERT_TRUE(captured) << captured.error();
    std::vector<std::string> seen;
    std::string_view rest(captured->out);
    // The child writes each argument followed by a NUL, starting with its own path, so there is
    // one entry more than steps.
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      ASSERT_NE(end, std::string_view::npos);
      seen.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    ASSERT_EQ(seen.size(), steps.size() + 1);
    // Argument 0 is UTF-8; widened, it must name the program that was started.
    EXPECT_EQ(std::filesystem::path(win32::to_wide(seen[0]).value()), child_program());
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(seen[i + 1], steps[i]) << i;
  }
}

TEST(Win32Process, RefusesArgumentsTheCommandLineCannotCarry) {
  // An argument of exactly max_argument_bytes still fits and arrives whole.
  const std::string long_one(max_argument_bytes(), 'x');
  Child child = start(child_running({"argv", long_one}));
  auto captured = child.wait_with_output();
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_NE(captured->out.find(long_one), std::string::npos);

  struct Case {
    const char* name;
    std::string arg;
    int error;
  };
  // An embedded NUL, bytes that are not UTF-8, and 40000 bytes, past the 32767-character Windows
  // command-line limit, are each refused with a system code.
  const Case cases[] = {
      {"NUL inside", std::string("a\0b", 3), ERROR_INVALID_PARAMETER},
      {"invalid UTF-8", "\xff\xfe", ERROR_INVALID_PARAMETER},
      {"past the command-line limit", std::string(40000, 'y'), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = spawn(child_running({"argv", c.arg}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), os_error_text(c.error));
  }
}

TEST(Win32Process, EmptyInputEndsAtOnce) {
  // With empty input, cat sees end of input at once, writes nothing and goes on to exit 0.
  Child child = start(child_running({"cat", "exit", "0"}));
  auto captured = child.wait_with_output();
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out, "");
  EXPECT_EQ(captured->status, 0);
}

TEST(Win32Process, ReportsTheSystemReasonWhenTheProgramCannotStart) {
  ScratchFolder folder;
  // A folder named like a program and a text file with an .exe name each fail to start in their
  // own way.
  std::filesystem::create_directory(folder.path() / "folder.exe");
  { std::ofstream(folder.path() / "not-a-program.exe") << "text"; }
  struct Case {
    std::filesystem::path program;
    std::vector<int> errors;  // Windows's own first; Wine answers a folder differently
  };
  const Case cases[] = {
      {folder.path() / "missing.exe", {ERROR_FILE_NOT_FOUND}},
      {folder.path() / "nowhere" / "missing.exe", {ERROR_PATH_NOT_FOUND}},
      {folder.path() / "folder.exe", {ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE}},
      {folder.path() / "not-a-program.exe", {ERROR_BAD_EXE_FORMAT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    SpawnOptions options = child_running({});
    options.program = c.program;
    auto child = spawn(std::move(options));
    ASSERT_FALSE(child);
    bool known = false;
    // Any one of the listed codes passes.
    for (const int error : c.errors) known = known || child.error() == os_error_text(error);
    EXPECT_TRUE(known) << child.error();
  }
}

TEST(Win32Process, RelativeProgramPathsResolveAgainstTheCurrentFolder) {
  const auto before = std::filesystem::current_path();
  // The current folder is process-wide, so it is restored right after spawn, before any assertion
  // can return early and leave it changed.
  std::filesystem::current_path(child_program().parent_path());
  // The folder step prints the child's working folder, checked below against the folder it was
  // started from.
  SpawnOptions options = child_running({"folder", "exit", "12"});
  options.program = "win_child.exe";
  auto child = spawn(std::move(options));
  std::filesystem::current_path(before);
  ASSERT_TRUE(child) << child.error();
  auto captured = child->wait_with_output();
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->status, 12);
  // The child works in the folder it was started from.
  EXPECT_TRUE(std::filesystem::equivalent(win32::to_wide(captured->out).value(),
                                          child_program().parent_path()));
}

TEST(Win32Process, ChildInheritsOnlyTheHandlesChosenForIt) {
  // An inheritable handle of the parent's that no redirection names.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE event = ::CreateEventW(&inherit, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  // Inherited handles keep their numeric value in the child, so the decimal value lets the child
  // probe for it.
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event));

  Child child = start(child_running({"inherited", value}));
  // The probe exits 11 when the value names no handle of its own and 10 when it does, as the
  // control start below shows.
  EXPECT_EQ(child.wait().value(), 11);

  // The probe itself sees a handle that is inherited: a start that lets
  // every inheritable handle through.
  std::wstring line = L"\"" + child_program().wstring() + L"\" inherited " +
                      std::wstring(value.begin(), value.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // bInheritHandles TRUE passes every inheritable handle: the control where the probe must see the
  // event.
  ASSERT_TRUE(::CreateProcessW(child_program().c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, nullptr, &startup, &info));
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  EXPECT_EQ(code, 10u);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  ::CloseHandle(event);
}

TEST(Win32Process, DetachedStartRunsOnWithoutTheCaller) {
  ScratchFolder folder;
  auto out = create_truncated(folder.path() / "detached.log");
  ASSERT_TRUE(out);
  SpawnOptions options = child_running({"out", "321"});
  options.out = ToFile{std::move(*out)};
  // Standard error goes to the test's own; only output is sent to the file.
  options.err = Inherit{};
  ASSERT_TRUE(start_detached(std::move(options)));
  // start_detached gives no Child to wait on, so the file is polled until the child has written
  // its 321 bytes.
  EXPECT_TRUE(win32_testing::eventually(
      [&] { return read_file(folder.path() / "detached.log") == pattern(Stream::out, 321); }));
  // The file is closed once the child has gone.
  EXPECT_TRUE(win32_testing::eventually([&] {
    std::error_code ignored;
    // Removal keeps failing while the child still holds the file, so success shows it has ended.
    return std::filesystem::remove(folder.path() / "detached.log", ignored);
  }));

  SpawnOptions missing = child_running({});
  missing.program = folder.path() / "missing.exe";
  // A missing program is still refused up front with the file-not-found text.
  auto refused = start_detached(std::move(missing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), os_error_text(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace tenvar::platform
