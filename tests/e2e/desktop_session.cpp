/*
 * Runs helper programs and a throwaway X desktop for the end-to-end tests. Process forks a child
 * in its own process group with stdout and stderr on non-blocking pipes, and buffers their output
 * for read_line and drain_stderr. wait_for reaps the child; a child that was never reaped is
 * killed with its group on destruction. DesktopSession starts Xvfb and openbox, points the
 * environment at a fresh temporary home, and on destruction stops both and restores each variable
 * it changed. run_tool, find_window and map_state query that display through wmctrl and xwininfo.
 */
#include "desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tenvar::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at zero because poll() treats a negative timeout as waiting forever; a passed deadline
  // gives one non-waiting check.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void read_available(int fd, std::string& buffer) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // Stops at end of file (0), or at -1 on a non-blocking descriptor once nothing more is
    // waiting. A blocking descriptor would wait here instead.
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, bool with_stdin) {
  int in[2] = {-1, -1}, out[2], err[2];
  // Close-on-exec keeps the pipes out of the new program except the ends that dup2 puts on 0, 1
  // and 2, because dup2 clears that flag.
  if ((with_stdin && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  // In the child, its own process group lets the destructor end it together with anything it
  // starts, through kill(-pid).
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Without stdin, closing 0 and then opening /dev/null puts the new descriptor on 0, the lowest
    // one free.
    if (with_stdin)
      ::dup2(in[0], 0);
    else
      ::close(0), ::open("/dev/null", O_RDONLY);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (with_stdin) {
    ::close(in[0]);
    in_ = in[1];
  }
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
  // status_ is set only after wait_for has reaped the child, so an unreaped child is killed here
  // and waited for, leaving no zombie.
  if (!status_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

std::optional<int> Process::wait_for(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!status_) {
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      // The exit code as it is, or 128 plus the signal number, as shells report it: a child ended
      // by SIGKILL gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Without this drain, a child writing a lot to stderr would block on a full pipe and never
    // exit.
    read_available(err_, err_buffer_);  // keep the pipe from filling up
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

bool Process::running() { return !wait_for(0ms).has_value(); }

void Process::send_line(const std::string& line) {
  std::string text = line + "\n";
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("cannot write to the child");
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto nl = out_buffer_.find('\n'); nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
    std::size_t before = out_buffer_.size();
    read_available(out_, out_buffer_);
    // POLLHUP can arrive together with the last data, so the stream counts as ended only when no
    // new bytes came in.
    if (out_buffer_.size() == before && (p.revents & POLLHUP)) return std::nullopt;
  }
}

std::string Process::drain_stderr() {
  read_available(err_, err_buffer_);
  return err_buffer_;
}

DesktopSession::DesktopSession() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tenvar-e2e-XXXXXX").string();
  home_ = ::mkdtemp(pattern.data());
  // -displayfd: the server picks a free display and writes its number to fd 3.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 3);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = Clock::now() + 10s;
  char c;
  // Reads one byte at a time up to the newline after the display number, and gives up if the
  // 10-second deadline passes with nothing to read.
  while (::poll(&p, 1, remaining_ms(deadline)) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
    number += c;
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  // Adopt the server as a Process only for its clean-up.
  xvfb_pid_ = pid;
  display_ = ":" + number;
  set_env("DISPLAY", display_);
  set_env("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  set_env("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  set_env("HOME", home_.string());
  for (auto [name, sub] : {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CACHE_HOME", "cache"},
                           std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"TMPDIR", "tmp"}}) {
    std::filesystem::create_directories(home_ / sub);
    set_env(name, (home_ / sub).string());
  }
  // The user's runtime folder holds the application's instance endpoint and
  // working files: the session's own, so nothing meets a real run's.
  std::filesystem::create_directories(home_ / "runtime");
  std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
  set_env("XDG_RUNTIME_DIR", (home_ / "runtime").string());
  window_manager_.emplace(std::vector<std::string>{"openbox", "--sm-disable"});
  // The manager is ready once it has claimed the screen.
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (run_tool({"wmctrl", "-m"}).find("Openbox") != std::string::npos) break;
  }
}

void DesktopSession::set_env(const char* name, const std::string& value) {
  const char* old = std::getenv(name);
  // Each call saves the value seen before it. The destructor restores in reverse order, so a name
  // set twice ends with its earliest saved value.
  saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  ::setenv(name, value.c_str(), 1);
}

DesktopSession::~DesktopSession() {
  window_manager_.reset();
  // A terminated server removes its socket and lock file; a killed one leaves
  // them for every later display search to step over.
  ::kill(xvfb_pid_, SIGTERM);
  bool ended = false;
  // Up to 50 checks 20 ms apart, about one second, for the server to exit on SIGTERM.
  for (int i = 0; i < 50 && !ended; ++i) {
    ended = ::waitpid(xvfb_pid_, nullptr, WNOHANG) == xvfb_pid_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(-xvfb_pid_, SIGKILL);
    ::kill(xvfb_pid_, SIGKILL);
    ::waitpid(xvfb_pid_, nullptr, 0);
    std::error_code gone;
    // Display :5 has socket /tmp/.X11-unix/X5 and lock /tmp/.X5-lock. Errors are ignored because
    // either may already be gone.
    std::filesystem::remove("/tmp/.X11-unix/X" + display_.substr(1), gone);
    std::filesystem::remove("/tmp/.X" + display_.substr(1) + "-lock", gone);
  }
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

std::string run_tool(const std::vector<std::string>& argv) {
  Process tool(argv);
  std::string out;
  while (auto line = tool.read_line(5s)) out += *line + "\n";
  tool.wait_for(5s);
  return out;
}

std::optional<std::string> find_window(pid_t pid, const std::string& title,
                                       std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // The list is checked at least once, even with a zero limit.
  do {
    std::istringstream lines(run_tool({"wmctrl", "-l", "-p"}));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string id, desktop, owner, host, rest;
      // Each wmctrl -l -p line reads window id, desktop, owning pid and host, then the title. The
      // title is taken after one space, so a title with inner spaces matches only as a whole.
      fields >> id >> desktop >> owner >> host;
      std::getline(fields, rest);
      if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      if (owner == std::to_string(pid) && rest == title) return id;
    }
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

std::string map_state(const std::string& window_id) {
  std::istringstream lines(run_tool({"xwininfo", "-id", window_id}));
  std::string line;
  while (std::getline(lines, line)) {
    // 11 is the length of "Map State: ", so the result is the rest of that line, such as
    // IsViewable; it is empty when no such line appears.
    if (auto at = line.find("Map State: "); at != std::string::npos) return line.substr(at + 11);
  }
  return "";
}

}  // namespace tenvar::e2e
