#include "platform/job.hpp"

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/os_error.hpp"
#include "win32/handle.hpp"

// One unnamed kill-on-close job per bound process. Its handle is left open
// for the rest of the run: when the application ends, however it ends, the
// system closes it and ends every process still in the job.

namespace tenvar::platform {
namespace {

static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);

// The system's error is read before anything else may overwrite it.
Failure<JobFailure> failure(JobStep step, std::string_view call, std::string_view detail = {}) {
  std::string reason = last_os_error_text();
  std::string message(call);
  message += detail;
  return fail(JobFailure{step, std::move(reason), std::move(message)});
}

}  // namespace

Result<void, JobFailure> bind_to_job(std::uint32_t pid) {
  win32::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return failure(JobStep::create, "CreateJobObjectW failed");

  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    return failure(JobStep::configure, "SetInformationJobObject failed");

  const std::string for_pid = " failed for PID " + std::to_string(pid);
  win32::Handle process(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid));
  if (!process) return failure(JobStep::open_process, "OpenProcess", for_pid);
  if (!::AssignProcessToJobObject(job.get(), process.get()))
    return failure(JobStep::assign, "AssignProcessToJobObject", for_pid);

  (void)job.release();  // kept open until the process ends
  return Ok{};
}

}  // namespace tenvar::platform
