#pragma once

// Helpers shared by the Windows layer's tests.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/executable_path.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

namespace tenvar::win32_testing {

// Built beside the test executable.
inline std::filesystem::path beside_test(const wchar_t* name) {
  return platform::current_executable().value().parent_path() / name;
}
inline std::filesystem::path child_program() { return beside_test(L"win_child.exe"); }

// win_child running `steps`, both outputs captured, standard input empty.
inline platform::SpawnOptions child_running(std::vector<std::string> steps) {
  platform::SpawnOptions options;
  options.program = child_program();
  options.args = std::move(steps);
  options.out = platform::ToPipe{};
  options.err = platform::ToPipe{};
  options.in = platform::Input::empty;
  return options;
}

// Waits, within a generous bound that only a fault can reach, for `done`.
template <class Predicate>
bool eventually(Predicate done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Removes `path` and all below it; an entry gone meanwhile counts as removed.
// Not std::filesystem::remove_all: libstdc++'s for Windows spins for ever on an
// entry listed but gone when it is removed, as a file is whose deletion was
// pending until a child's console host closed it.
inline bool remove_tree(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return true;
  if (error) return false;
  if (status.type() == fs::file_type::directory) {
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
      if (!remove_tree(it->path())) return false;
    if (error && error != std::errc::no_such_file_or_directory) return false;
  }
  fs::remove(path, error);
  return !error;
}

// A folder of the test's own under the temporary folder, removed with it.
class ScratchFolder {
 public:
  ScratchFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = platform::temp_dir() / (std::string("tenvar-win-") + test->test_suite_name() + "-" +
                                    test->name() + "-" + std::to_string(::GetCurrentProcessId()));
    remove_tree(path_);
    std::filesystem::create_directories(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    // A child's console host may hold the folder a moment after the child ended.
    eventually([&] { return remove_tree(path_); });
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A process handle of our own, for watching a process we did not start.
struct ProcessHandle {
  HANDLE handle = nullptr;
  explicit ProcessHandle(DWORD pid, DWORD access) : handle(::OpenProcess(access, FALSE, pid)) {}
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
  [[nodiscard]] bool ended_within(DWORD ms) const {
    return ::WaitForSingleObject(handle, ms) == WAIT_OBJECT_0;
  }
};

// Makes a symbolic link, or answers false where the system cannot (Wine 8
// reports success but makes none).
inline bool make_link(const std::filesystem::path& link, const std::filesystem::path& target,
                      bool folder) {
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0))
    return false;
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace tenvar::win32_testing
