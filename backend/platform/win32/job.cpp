#include "platform/job.hpp"

#include <windows.h>

#include "platform/os_error.hpp"
#include "win32/handle.hpp"

// One unnamed kill-on-close job per bound process. Its handle is left open
// for the rest of the run: when the application ends, however it ends, the
// system closes it and ends every process still in the job.

namespace tenvar::platform {
namespace {

static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);

Failure<JobFailure> failure(JobStep step) { return fail(JobFailure{step, last_os_error_text()}); }

}  // namespace

Result<void, JobFailure> bind_to_job(std::uint32_t pid) {
  win32::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return failure(JobStep::create);

  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    return failure(JobStep::configure);

  win32::Handle process(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid));
  if (!process) return failure(JobStep::open_process);
  if (!::AssignProcessToJobObject(job.get(), process.get())) return failure(JobStep::assign);

  (void)job.release();  // kept open until the process ends
  return Ok{};
}

}  // namespace tenvar::platform
