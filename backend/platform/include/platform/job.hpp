#pragma once

// The kill-on-close job: a bound child dies when the application dies, in
// whatever way the application dies.

#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace tenvar::platform {

// The step of the binding that failed.
enum class JobStep { create, configure, open_process, assign };

struct JobFailure {
  JobStep step;
  std::string reason;
  // The failed step as this system names it, the diagnostic to log: each
  // system reports the calls it really made.
  std::string message;
};

// A job-ready child finds the application's process id in this environment
// variable. A program that gains file capabilities at its start loses the
// death signal armed before it (the kernel clears it), so such a program arms
// its own and checks that its parent is still this one.
inline constexpr const char* k_job_parent_variable = "TENVAR_JOB_PARENT";

// Ties the running process `pid` to the application's life. Only a child
// started with SpawnOptions::job_ready can be bound.
[[nodiscard]] Result<void, JobFailure> bind_to_job(std::uint32_t pid);

}  // namespace tenvar::platform
