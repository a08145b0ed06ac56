// The platform child's Linux steps:
//   signal N          send itself signal N (and go on should it survive)
//   fds               print the open descriptors, e.g. "0 1 2"
//   session           print "<sid> <pgid> <pid>"
//   pdeathsig         print the signal armed for the parent's death (0 = none)
//   env NAME          print every NAME=... entry of the environment, one a line

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "child_system.hpp"

namespace tenvar::fixtures {
namespace {

void write_text(const std::string& text) { write_all(Stream::out, text.data(), text.size()); }

// Lists this process's open descriptors from /proc/self/fd and writes them sorted and
// space-separated on one line, such as "0 1 2"; exits with 102 when that folder cannot be opened.
void print_descriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) std::exit(102);
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(folder)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    // The directory stream holds a descriptor of its own while it lists, and that one is left out
    // of the answer.
    if (fd != ::dirfd(folder)) fds.push_back(fd);
  }
  ::closedir(folder);
  // readdir gives no order, so sorting makes the line comparable as a plain string.
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
  write_text(text + "\n");
}

}  // namespace

// Writes the whole buffer, resuming after partial writes and retrying on EINTR; any other error,
// or a write of zero bytes, ends the process with 101.
void write_all(Stream stream, const char* data, std::size_t size) {
  const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(101);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Answers 0 both at the end of input and on a read error, so a caller cannot tell the two apart.
std::size_t read_input(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

std::vector<std::string> system_argv(int argc, char** argv) { return {argv, argv + argc}; }

void missing_value() { std::exit(100); }

// Handles the step at steps[i]. A step that takes a value moves i onto it, exiting with 100 if the
// list ends first. An unknown step returns false and leaves i unchanged.
bool system_step(const std::vector<std::string>& steps, std::size_t& i) {
  const std::string& step = steps[i];
  auto value = [&]() -> const std::string& {
    if (++i >= steps.size()) missing_value();
    return steps[i];
  };
  if (step == "signal") {
    ::kill(::getpid(), std::atoi(value().c_str()));
  } else if (step == "fds") {
    print_descriptors();
  } else if (step == "session") {
    write_text(std::to_string(::getsid(0)) + " " + std::to_string(::getpgrp()) + " " +
               std::to_string(::getpid()) + "\n");
  } else if (step == "pdeathsig") {
    // Starts at -1, so a failed prctl prints -1 rather than 0.
    int signal = -1;
    ::prctl(PR_GET_PDEATHSIG, &signal);
    write_text(std::to_string(signal) + "\n");
  } else if (step == "env") {
    // The "=" in the prefix keeps NAME from matching longer names: "env PATH" prints "PATH=..."
    // but not "PATHEXT=...".
    const std::string prefix = value() + "=";
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (std::string_view(*entry).starts_with(prefix)) write_text(std::string(*entry) + "\n");
  } else if (step == "inherited") {
    // Exits with 10 when the given descriptor is open in this process and with 11 when it is not.
    std::exit(::fcntl(std::atoi(value().c_str()), F_GETFD) != -1 ? 10 : 11);
  } else {
    return false;
  }
  return true;
}

}  // namespace tenvar::fixtures
