#pragma once

// What the benchmarks share beside their sockets: a process's CPU time and
// their numeric options.

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tenvar::bench {

// Time on the CPU of every thread of `pid`, in seconds, from the scheduler's
// nanosecond counts: /proc/<pid>/stat counts in clock ticks (10 ms), coarse
// beside the quarter second a client spends on all the small requests.
inline double cpu_seconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += double(ns) / 1e9;
  }
  return total;
}

// The number after `name` on the command line, else `fallback`.
inline int argument(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace tenvar::bench
