#include "platform/detached_process.hpp"

namespace tenvar::platform {

// Windows keeps no zombies: dropping the Child closes its handles and the
// program runs on by itself.
Result<void> start_detached(SpawnOptions options) {
  auto child = spawn(std::move(options));
  if (!child) return fail(std::move(child).error());
  return Ok{};
}

}  // namespace tenvar::platform
