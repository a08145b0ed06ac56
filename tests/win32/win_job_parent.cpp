// Stands in for the application: starts win_child to sleep, binds it to a
// kill-on-close job when told "bind", prints the child's pid and then waits
// to be ended from outside.
//   win_job_parent CHILD bind|plain

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "platform/job.hpp"
#include "platform/process.hpp"

int main() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr || count != 3) return 2;
  tenvar::platform::SpawnOptions options;
  options.program = args[1];
  options.args = {"sleep", "600000"};
  options.in = tenvar::platform::Input::empty;
  options.no_console_window = true;
  options.job_ready = true;
  auto child = tenvar::platform::spawn(std::move(options));
  if (!child) return 3;
  if (std::wstring(args[2]) == L"bind") {
    if (auto bound = tenvar::platform::bind_to_job(child->pid()); !bound) return 4;
  }
  std::printf("%lu\n", static_cast<unsigned long>(child->pid()));
  std::fflush(stdout);
  ::Sleep(INFINITE);
  return 0;
}
