// What every system's Child does the same way over its own collect, kill and
// wait (posix/process.cpp, win32/process.cpp).

#include "platform/process.hpp"

#include <cstdint>
#include <utility>

namespace tenvar::platform {

Result<Child::Captured> Child::wait_with_output() {
  Captured captured;
  auto ended = collect(captured, std::nullopt, SIZE_MAX, {});
  if (!ended) return fail(ended.error());
  return captured;
}

Result<std::optional<Child::Captured>> Child::wait_with_output_for(std::chrono::milliseconds limit,
                                                                   std::size_t max_bytes,
                                                                   const OutputSinks& sinks) {
  Captured captured;
  auto ended = collect(captured, std::chrono::steady_clock::now() + limit, max_bytes, sinks);
  if (ended && *ended) return std::optional<Captured>(std::move(captured));
  // Out of time, or unable to watch it any longer: either way it must not outlive the call.
  // Killed before its pipes close: else it may first die of the closed pipe,
  // and its status would not be the kill's.
  if (auto killed = kill(); !killed) return fail(killed.error());
  close_outputs();
  auto reaped = wait();
  if (!reaped) return fail(reaped.error());
  if (!ended) return fail(ended.error());
  if (captured.overflowed) {
    captured.status = *reaped;
    return std::optional<Captured>(std::move(captured));
  }
  return std::optional<Captured>{};
}

}  // namespace tenvar::platform
