#pragma once

// What the real-window page tests share: the page's loaded check, environment
// variables set for one test, and the count of a process group's live members.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tenvar::e2e {

// A WebDriver script: the document has loaded, App exists and the body shows.
inline constexpr const char* k_loaded =
    "return document.readyState === 'complete' && typeof App !== 'undefined' &&"
    " !document.documentElement.classList.contains('tv-loading');";

// A WebDriver script: the ids of the active screens.
inline constexpr const char* k_active_screens =
    "return Array.prototype.map.call(document.querySelectorAll('.screen.active'),"
    " function (s) { return s.id; });";

// Environment variables for one test, put back as they were afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { restore(); }

  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
    saved_.clear();
  }

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Live (not yet reaped) processes of a process group other than its leader.
inline int live_members(pid_t group) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name == std::to_string(group)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // After the command's closing parenthesis: state, parent, group.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z" && state != "X") ++count;
  }
  return count;
}

}  // namespace tenvar::e2e
