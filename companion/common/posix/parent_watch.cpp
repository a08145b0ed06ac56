#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "parent_watch.hpp"
#include "platform/job.hpp"

namespace tenvar::companion {

void end_with_application() {
  const char* value = std::getenv(platform::k_job_parent_variable);
  if (value == nullptr) return;  // not started job-ready: nothing to follow
  const std::string_view text(value);
  pid_t parent = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parent);
  const bool known = error == std::errc{} && end == text.data() + text.size() && parent > 1;
  // Not for the programs this one starts.
  ::unsetenv(platform::k_job_parent_variable);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return;
  // Armed only now: had the application ended since the start, this process
  // was handed to a reaper and no signal will come.
  if (known && ::getppid() != parent) ::raise(SIGKILL);
}

}  // namespace tenvar::companion
