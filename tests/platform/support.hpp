/*
 * Gives the platform tests their shared pieces: a list of per-system limits that skips a test with
 * a stated reason, paths to the helper programs built beside the test executable, a way to spawn
 * the child with a list of steps and collect its output, small parsers for what it prints, and two
 * guards that change process-wide state (the current folder and the temporary-folder variables)
 * and put it back when they end. The guards rely on being destroyed in reverse order of creation,
 * so each restores what it found.
 */
#pragma once

// Helpers shared by the platform layer's contract tests, on every system.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/executable_path.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "platform/temp_dir.hpp"
#include "scratch.hpp"
#include "system_support.hpp"

namespace tenvar::platform_testing {

// What one system cannot do, and why: the one list of the cases it skips.
enum class Needs {
  // Each enumerator names a capability a test needs; missing_here decides whether the running
  // system lacks it.
  signals,
  wide_exit_codes,
  utf16_command_line,
  deleting_a_running_program,
  unbound_job_ready_child_survives,
  symbolic_links,
  narrowing_folders,
};

// Returns why this system lacks `needs`, or nullptr when it has it; the first five cases are
// decided by k_windows alone, the last two by makes_links and narrowing_sticks.
inline const char* missing_here(Needs needs) {
  switch (needs) {
    case Needs::signals:
      return k_windows ? "Windows has no signals: a process ends by its exit code or a kill"
                       : nullptr;
    case Needs::wide_exit_codes:
      return k_windows ? nullptr : "a Linux exit status keeps only the code's low 8 bits";
    case Needs::utf16_command_line:
      return k_windows ? nullptr
                       : "Linux passes arguments as bytes: any byte string but NUL is one";
    case Needs::deleting_a_running_program:
      return k_windows ? "Windows refuses to delete the file of a running program" : nullptr;
    case Needs::unbound_job_ready_child_survives:
      return k_windows ? nullptr
                       : "Linux arms the death signal when a job-ready child starts, so it "
                         "dies with the application bound or not";
    case Needs::symbolic_links:
      return makes_links() ? nullptr : "this system makes no symbolic links (Wine 8)";
    case Needs::narrowing_folders:
      return narrowing_sticks() ? nullptr
                                : "this system never narrows a folder's rights once set (Wine 8)";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; then
  // nothing counts as missing and the test runs.
  return nullptr;
}

// The do/while(false) wrapper makes the macro a single statement that takes a semicolon and works
// after an unbraced if; GTEST_SKIP returns from the enclosing function, so the macro must sit in
// the test body, not in a helper it calls.
#define TENVAR_SKIP_UNLESS(needs)                                                            \
  do {                                                                                       \
    if (const char* why = ::tenvar::platform_testing::missing_here(needs); why != nullptr) { \
      GTEST_SKIP() << why;                                                                   \
    }                                                                                        \
  } while (false)

// Built beside the test executable.
inline std::filesystem::path beside_test(const std::string& name) {
  // value() throws when current_executable reports failure, so a test errors out instead of
  // looking in a wrong folder; the system's program suffix is appended, so "platform_child" gets
  // the suffix this system uses.
  return platform::current_executable().value().parent_path() / (name + k_program_suffix);
}
inline std::filesystem::path child_program() { return beside_test("platform_child"); }
inline std::filesystem::path job_parent_program() { return beside_test("platform_job_parent"); }

// The child running `steps`, both outputs captured, standard input empty.
inline platform::SpawnOptions child_running(std::vector<std::string> steps) {
  platform::SpawnOptions options;
  options.program = child_program();
  options.args = std::move(steps);
  options.out = platform::ToPipe{};
  options.err = platform::ToPipe{};
  // An empty standard input means a step that reads it sees end of input at once.
  options.in = platform::Input::empty;
  return options;
}

// Runs the child to its end, both outputs captured.
inline platform::Child::Captured run(platform::SpawnOptions options) {
  auto child = platform::spawn(std::move(options));
  // On a failed spawn or wait this records a non-fatal failure and returns a default Captured, so
  // the test goes on and its later checks on the output fail.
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

// The names the process list gives `pid` (one, or none once it is gone).
inline std::vector<std::string> names_of(std::uint32_t pid) {
  std::vector<std::string> names;
  // Matches on pid alone; an empty result means no process with that id was in the snapshot.
  for (const auto& entry : platform::snapshot_processes())
    if (entry.pid == pid) names.push_back(entry.name);
  return names;
}

// A path from the UTF-8 text a child printed.
inline std::filesystem::path utf8_path(const std::string& text) {
  // Building through std::u8string makes the path read the bytes as UTF-8 on every system, not in
  // the narrow encoding a std::string path would use on Windows.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::vector<std::string> split_at_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Each part ends at a NUL and text after the last NUL is dropped: "a\0b\0" gives {"a","b"},
  // "a\0b" gives {"a"}, "\0\0" gives two empty parts and empty text gives none.
  for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A copy of the child under another name, runnable.
inline std::filesystem::path copy_child_as(const std::filesystem::path& copy) {
  // overwrite_existing lets a test copy over a file left by an earlier run.
  std::filesystem::copy_file(child_program(), copy,
                             std::filesystem::copy_options::overwrite_existing);
  // Replaces the mode with owner read, write and execute only, so the copy runs whatever mode
  // copy_file carried over.
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  return copy;
}

// Changes the current folder while it lives.
class CurrentFolder {
 public:
  // previous_ is set before the body changes folder; if that change throws, the destructor never
  // runs and the folder is unchanged.
  explicit CurrentFolder(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~CurrentFolder() { std::filesystem::current_path(previous_); }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// Points the user's temporary folder at `folder` while it lives.
class TempFolderAt {
 public:
  // Saves every temp variable, or its absence, before touching any, then sets the first to
  // `folder` and unsets the rest, so that one variable alone decides the temporary folder while
  // the guard lives.
  explicit TempFolderAt(const std::filesystem::path& folder) {
    for (const char* name : k_temp_variables) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name,
                          value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    set_environment(k_temp_variables[0], folder.string());
    for (std::size_t i = 1; i < std::size(k_temp_variables); ++i)
      unset_environment(k_temp_variables[i]);
  }
  ~TempFolderAt() {
    // Each variable gets back its saved value, and those that were unset are unset again.
    for (const auto& [name, value] : saved_) {
      if (value)
        set_environment(name, *value);
      else
        unset_environment(name);
    }
  }
  TempFolderAt(const TempFolderAt&) = delete;
  TempFolderAt& operator=(const TempFolderAt&) = delete;

 private:
  // The names point into k_temp_variables and are not copied.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace tenvar::platform_testing
