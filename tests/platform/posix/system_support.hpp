#pragma once

// What the platform tests need of Linux itself.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <sys/stat.h>

#include "platform/job.hpp"
#include "platform/owned_handle.hpp"

namespace tenvar::platform_testing {

inline constexpr bool k_windows = false;
inline constexpr const char* k_program_suffix = "";

// The status a forced kill leaves, and a write into a closed pipe.
inline constexpr std::int32_t k_killed_status = 128 + SIGKILL;
inline constexpr std::int32_t k_broken_pipe_status = 128 + SIGPIPE;

// A failed binding's diagnostic: what this system did, never a call it does not make.
inline std::string bind_failure_message(std::uint32_t pid, const platform::JobFailure& failure) {
  return "Binding PID " + std::to_string(pid) +
         " to the application's life failed: " + failure.reason;
}

// The system's numbers for the failures the contract names.
namespace errors {
inline constexpr int not_found = ENOENT;
inline constexpr int path_not_found = ENOENT;
inline constexpr int invalid_argument = EINVAL;
inline constexpr int too_long = E2BIG;
inline constexpr int no_such_process = ESRCH;
inline constexpr int link_refused = ELOOP;
inline constexpr int a_folder = EACCES;
inline constexpr int a_folder_under_wine = EACCES;
inline constexpr int not_executable = EACCES;
inline constexpr int not_a_program = ENOEXEC;
inline constexpr int access_denied = EACCES;
}  // namespace errors

// Two programs of the system folder, and that folder.
inline constexpr const char* k_system_tools[] = {"sh", "env"};
inline std::filesystem::path system_folder() { return "/usr/bin"; }

// A program every system has on its PATH.
inline constexpr const char* k_program_on_path = "sh";

inline std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// An id no process has: one past the largest the kernel hands out.
inline std::uint32_t unused_pid() {
  std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
  std::uint32_t pid_max = 0;
  pid_max_file >> pid_max;
  return pid_max + 1;
}

inline bool makes_links() { return true; }
inline bool make_link(const std::filesystem::path& link, const std::filesystem::path& target,
                      bool /*folder*/) {
  std::error_code error;
  std::filesystem::create_symlink(target, link, error);
  return !error;
}

inline void set_environment(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}
inline void unset_environment(const char* name) { ::unsetenv(name); }
inline void set_last_error(int code) { errno = code; }

// The size of the calling thread's stack.
inline std::size_t current_stack_size() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  ::pthread_attr_getstack(&attributes, &low, &size);
  ::pthread_attr_destroy(&attributes);
  return size;
}

inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}
// What a start could leak here: descriptors.
inline std::optional<std::size_t> open_handle_count() { return open_descriptor_count(); }

// The parent pid and state letter of /proc/PID/stat; state 0 once it is gone.
struct ProcStat {
  pid_t parent = 0;
  char state = 0;
};
inline ProcStat proc_stat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return {};
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return {};
  ProcStat stat;
  stat.state = line[close + 2];
  stat.parent = static_cast<pid_t>(std::atol(line.c_str() + close + 4));
  return stat;
}

inline std::set<pid_t> zombie_children() {
  std::set<pid_t> zombies;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::atol(name.c_str()));
    const ProcStat stat = proc_stat(pid);
    if (stat.parent == ::getpid() && stat.state == 'Z') zombies.insert(pid);
  }
  return zombies;
}

// A pidfd: readable once the process has ended. (glibc's header lacks C linkage.)
inline platform::OwnedHandle watch_process(pid_t pid) {
  return platform::OwnedHandle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
}

inline bool readable_within(int fd, int milliseconds) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, milliseconds) == 1;
}

// What a start could leave to collect: ended children nobody reaped.
inline std::set<pid_t> leftover_children() { return zombie_children(); }

// Watches a process by id: one released, or one a child of ours started.
class Watch {
 public:
  explicit Watch(std::uint32_t pid) : pid_(static_cast<pid_t>(pid)), handle_(watch_process(pid_)) {}
  [[nodiscard]] bool valid() const { return handle_.valid(); }
  [[nodiscard]] bool ended_within(int milliseconds) const {
    return readable_within(handle_.get(), milliseconds);
  }
  // Collects the end of a process this one reaps (a released child, or one
  // handed over to an Adopter): 128 + N after signal N.
  [[nodiscard]] std::optional<std::int32_t> collect() const {
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) != pid_) return std::nullopt;
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
  }

 private:
  pid_t pid_;
  platform::OwnedHandle handle_;
};

// Waits for a child's end without collecting it, so its Child meets an ended
// process it has not looked at.
inline bool wait_unobserved(std::uint32_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

// Whether the end of a child its Child answered was collected exactly once.
inline bool collected(std::uint32_t pid) {
  return ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Orphaned descendants come to this process while it lives, so a test can
// collect them and see how they died.
class Adopter {
 public:
  Adopter() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Adopter() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  Adopter(const Adopter&) = delete;
  Adopter& operator=(const Adopter&) = delete;
};

// A handle a child may inherit (not close-on-exec), for the "inherited" step.
class InheritableHandle {
 public:
  InheritableHandle() : fd_(::open("/dev/null", O_RDONLY)) {}
  ~InheritableHandle() { ::close(fd_); }
  InheritableHandle(const InheritableHandle&) = delete;
  InheritableHandle& operator=(const InheritableHandle&) = delete;
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] std::string value() const { return std::to_string(fd_); }

 private:
  int fd_;
};

// Starts `program` with `args` the plain way that lets every inheritable
// handle through, and answers its exit code.
inline int run_inheriting_everything(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Puts a pipe holding `text` (and then its end) on this process's standard
// input while it lives.
class StdinHolding {
 public:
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
  int saved_;
};

// Reads up to a newline (dropped) or EOF.
inline std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The status a kill-on-close binding ends a child with: the death signal.
inline constexpr std::optional<std::int32_t> k_job_killed_status = 128 + SIGKILL;

// Whether a process sits in a job, where the system keeps one a test can
// see; Linux keeps none (the binding is the application's own record).
inline std::optional<bool> job_membership(std::uint32_t) { return std::nullopt; }

// The descriptors a child sees, for the "fds" step; empty where it has none.
inline std::vector<std::string> descriptor_probe() { return {"fds"}; }
inline std::string standard_descriptors_only() { return "0 1 2\n"; }

// Files and folders: the rights the contract speaks of, in this system's terms.
// The temporary folder, then what would stand before it for the private one.
inline constexpr const char* k_temp_variables[] = {"TMPDIR", "XDG_RUNTIME_DIR"};
inline std::string private_temp_name() { return "tenvar-" + std::to_string(::geteuid()); }
inline constexpr const char* k_open_to_others_text = "is open to other users (mode";
inline constexpr const char* k_link_text = "is a symbolic link";

// Clears the creation mask while it lives, so a file's mode is the one asked for.
class CreationMaskCleared {
 public:
  CreationMaskCleared() : previous_(::umask(0)) {}
  ~CreationMaskCleared() { ::umask(previous_); }
  CreationMaskCleared(const CreationMaskCleared&) = delete;
  CreationMaskCleared& operator=(const CreationMaskCleared&) = delete;

 private:
  mode_t previous_;
};

// A truncated output file is open for writing only, kept from children, and
// keeps the rights it had.
inline void expect_output_handle(const platform::OwnedHandle& file) {
  struct stat info {};
  ASSERT_EQ(::fstat(file.get(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(::fcntl(file.get(), F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_NE(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC, 0);
}

inline bool write_through(const platform::OwnedHandle& file, const std::string& text) {
  return ::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The user may read and write it, nobody else may enter it at all.
inline void expect_users_alone(const std::filesystem::path& path) {
  SCOPED_TRACE(path.string());
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 0077, 0u);
  EXPECT_EQ(info.st_mode & 0600, 0600u);
}

// Lets everyone in with all rights, or only to read (and enter) it.
inline void open_to_everyone(const std::filesystem::path& path, bool writable = true) {
  std::filesystem::permissions(path, std::filesystem::perms(writable ? 0777 : 0755));
}

// Whether a folder's rights set after its creation stick.
inline bool narrowing_sticks() { return true; }

}  // namespace tenvar::platform_testing
