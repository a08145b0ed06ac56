#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tenvar::testing {

// A fresh folder that TMPDIR points at while the object lives; removed after.
// XDG_DATA_HOME points below it too, so nothing a test runs writes into the
// real user's data folder, and XDG_RUNTIME_DIR is unset, so the private
// working folder is "tenvar-<uid>" in it (work()).
class ScopedTmpdir {
 public:
  ScopedTmpdir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tenvar-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    if (const char* old = std::getenv("XDG_DATA_HOME")) previous_data_ = old;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) previous_runtime_ = old;
    ::setenv("TMPDIR", path_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~ScopedTmpdir() {
    restore("TMPDIR", previous_);
    restore("XDG_DATA_HOME", previous_data_);
    restore("XDG_RUNTIME_DIR", previous_runtime_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The application's private working folder under this TMPDIR.
  [[nodiscard]] std::filesystem::path work() const {
    return path_ / ("tenvar-" + std::to_string(::geteuid()));
  }
  // work(), created as the application creates it: for the user alone.
  std::filesystem::path make_work() const {
    std::filesystem::create_directories(work());
    std::filesystem::permissions(work(), std::filesystem::perms::owner_all);
    return work();
  }

 private:
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::filesystem::path path_;
  std::optional<std::string> previous_;
  std::optional<std::string> previous_data_;
  std::optional<std::string> previous_runtime_;
};

}  // namespace tenvar::testing
