#pragma once

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace tenvar::platform {

// Starts a program that runs on by itself: the caller neither waits for it
// nor learns how it ended. It is reaped in the background so it leaves no
// zombie behind.
[[nodiscard]] Result<void> start_detached(SpawnOptions options);

}  // namespace tenvar::platform
