// Stands in for the application: starts CHILD to sleep, job-ready and bound
// ("bind"), job-ready only ("ready") or neither ("plain"), prints the child's
// pid on a line and then waits to be ended from outside.
//   platform_job_parent CHILD bind|ready|plain

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/executable_path.hpp"
#include "platform/job.hpp"
#include "platform/process.hpp"

int main() {
  const auto args = tenvar::platform::current_arguments();
  if (args.size() != 3) return 100;
  const std::string& mode = args[2];
  tenvar::platform::SpawnOptions options;
  options.program = std::filesystem::path(std::u8string(args[1].begin(), args[1].end()));
  options.args = {"sleep", "600000"};
  // Not our standard output: the test reads that to its end.
  options.out = tenvar::platform::ToPipe{};
  options.in = tenvar::platform::Input::empty;
  options.no_console_window = true;
  options.job_ready = mode != "plain";
  auto child = tenvar::platform::spawn(std::move(options));
  if (!child) {
    std::fprintf(stderr, "job_parent: spawn: %s\n", child.error().c_str());
    return 2;
  }
  if (mode == "bind") {
    if (auto bound = tenvar::platform::bind_to_job(child->pid()); !bound) {
      std::fprintf(stderr, "job_parent: bind: %s\n", bound.error().reason.c_str());
      return 3;
    }
  }
  std::printf("%lu\n", static_cast<unsigned long>(child->pid()));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
