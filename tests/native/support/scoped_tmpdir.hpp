#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tenvar::testing {

// A fresh folder that TMPDIR points at while the object lives; removed after.
class ScopedTmpdir {
 public:
  ScopedTmpdir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tenvar-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (previous_)
      ::setenv("TMPDIR", previous_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

}  // namespace tenvar::testing
