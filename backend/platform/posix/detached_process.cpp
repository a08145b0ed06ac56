/*
 * Spawns the child and leaves a detached thread waiting on it, so it is reaped without the caller
 * waiting.
 */
#include "platform/detached_process.hpp"

#include <thread>

namespace tenvar::platform {

Result<void> start_detached(SpawnOptions options) {
  auto child = spawn(std::move(options));
  if (!child) return fail(std::move(child).error());
  std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  return Ok{};
}

}  // namespace tenvar::platform
