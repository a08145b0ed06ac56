#pragma once

// Waiting, scratch folders and files, for the tests of every system.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process_list.hpp"
#include "platform/temp_dir.hpp"

namespace tenvar::platform_testing {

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
    path_ = platform::temp_dir() /
            (std::string("tenvar-platform-") + test->test_suite_name() + "-" + test->name() + "-" +
             std::to_string(platform::current_process_id()));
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

}  // namespace tenvar::platform_testing
