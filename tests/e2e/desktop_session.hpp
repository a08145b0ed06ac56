#pragma once

// A private X display (Xvfb) with a window manager for one test, and child
// processes started on it. Everything started here is killed when its owner
// goes, so nothing outlives a test.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tenvar::e2e {

class Process {
 public:
  // `with_stdin`: a pipe to write requests to; stdout and stderr are always piped.
  Process(const std::vector<std::string>& argv, bool with_stdin = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The exit code (128 + N for signal N) once it ended within `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  [[nodiscard]] bool running();
  void send_line(const std::string& line);
  // The next line of standard output, or nullopt after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // All of standard error so far (after the process ended: all of it).
  std::string drain_stderr();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buffer_, err_buffer_;
  std::optional<int> status_;
};

class DesktopSession {
 public:
  DesktopSession();  // starts Xvfb on a free display and openbox; sets the environment
  ~DesktopSession();
  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] const std::filesystem::path& home() const { return home_; }

 private:
  std::filesystem::path home_;
  std::string display_;
  void set_env(const char* name, const std::string& value);

  pid_t xvfb_pid_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::optional<Process> window_manager_;
};

// Output of a short-lived tool (xprop, wmctrl, ...), empty on failure.
std::string run_tool(const std::vector<std::string>& argv);

// The top-level X window titled `title` owned by `pid`, polled for up to `limit`.
std::optional<std::string> find_window(pid_t pid, const std::string& title,
                                       std::chrono::milliseconds limit);

// How long a launch may take to show its window: seconds at most on a quiet
// machine, far longer while the whole suite runs beside other builds.
inline constexpr std::chrono::seconds k_window_start{60};

// "IsViewable", "IsUnMapped" or "IsUnviewable".
std::string map_state(const std::string& window_id);

}  // namespace tenvar::e2e
