#include "platform/job.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/os_error.hpp"
#include "posix/job_registry.hpp"

// A job-ready child already carries PR_SET_PDEATHSIG(SIGKILL), armed before its
// program started and fired by the death of the long-lived thread that forked
// it, which dies only with the process. Binding therefore has nothing left to
// arm: it checks that the pid is such a child and still running.

namespace tenvar::platform {
namespace {

struct Registry {
  std::mutex mutex;
  // Each job-ready child's token, so that a reused pid's entry is not dropped
  // by the child that had it before.
  std::unordered_map<pid_t, std::uint64_t> children;
  std::uint64_t next_token = 1;
};

Registry& registry() {
  // Never destroyed: children may be reaped by threads still running at exit.
  static Registry* instance = new Registry;
  return *instance;
}

Failure<JobFailure> open_failure(std::uint32_t pid, std::string reason) {
  std::string message =
      "Binding PID " + std::to_string(pid) + " to the application's life failed: " + reason;
  return fail(JobFailure{JobStep::open_process, std::move(reason), std::move(message)});
}

}  // namespace

namespace posix {

std::uint64_t note_job_ready(pid_t pid) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const std::uint64_t token = r.next_token++;
  r.children[pid] = token;
  return token;
}

void forget_job_ready(pid_t pid, std::uint64_t token) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.children.find(pid);
  if (found != r.children.end() && found->second == token) r.children.erase(found);
}

}  // namespace posix

Result<void, JobFailure> bind_to_job(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
    return open_failure(pid, os_error_text(ESRCH));
  const auto id = static_cast<pid_t>(pid);

  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.children.find(id);
  if (found == r.children.end()) {
    if (::kill(id, 0) != 0 && errno == ESRCH) return open_failure(pid, os_error_text(ESRCH));
    return open_failure(
        pid, "process " + std::to_string(pid) + " was not started job-ready by this application");
  }

  // WNOWAIT leaves an ended child for its Child to reap and report.
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(id), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    const int error = errno;
    r.children.erase(found);  // reaped behind our back; the pid is no longer ours
    return open_failure(pid, os_error_text(error == ECHILD ? ESRCH : error));
  }
  if (info.si_pid != 0)
    return open_failure(pid, "process " + std::to_string(pid) + " has already ended");
  return Ok{};
}

}  // namespace tenvar::platform
