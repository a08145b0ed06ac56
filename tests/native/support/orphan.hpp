#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/process_probe.hpp"

namespace tenvar::testing {

// A process left behind as an earlier run leaves one: not a child of this
// process (started through a helper that exits at once), optionally running
// as another user. Killed on destruction if still alive.
class Orphan {
 public:
  explicit Orphan(const std::filesystem::path& program, std::optional<uid_t> as_user = {},
                  std::vector<std::string> args = {}) {
    std::string path = program.string();
    std::vector<char*> argv{path.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    const pid_t helper = ::fork();
    if (helper == 0) {
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        ::setsid();
        if (as_user && (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) ::_exit(126);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
      }
      (void)::write(report[1], &grandchild, sizeof grandchild);
      ::_exit(0);
    }
    ::close(report[1]);
    pid_t got = 0;
    if (::read(report[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) pid_ = got;
    ::close(report[0]);
    ::waitpid(helper, nullptr, 0);
    // Named like the program only once exec has happened.
    const std::string name = program.filename().string();
    eventually([&] {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
      return !ec && exe.filename() == name;
    });
  }
  ~Orphan() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  Orphan(const Orphan&) = delete;
  Orphan& operator=(const Orphan&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const { return pid_ > 0 && alive(static_cast<std::uint32_t>(pid_)); }

 private:
  pid_t pid_ = 0;
};

}  // namespace tenvar::testing
