#pragma once

// Shared by process.cpp and job.cpp: the job-ready children that are still
// ours, i.e. started job-ready and not yet reaped, so their pids cannot have
// been reused.

#include <sys/types.h>

#include <cstdint>

namespace tenvar::platform::posix {

// Records a freshly started job-ready child; the token identifies this entry
// should the pid later come back for another child.
[[nodiscard]] std::uint64_t note_job_ready(pid_t pid);

// Called once the child is reaped. Drops the entry only if it is still `token`'s.
void forget_job_ready(pid_t pid, std::uint64_t token);

}  // namespace tenvar::platform::posix
