#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/result.hpp"

namespace tenvar::platform {

// Runs `body` on a new thread with the given stack reservation and waits for
// it without a time limit. The error is the system's reason the thread could
// not be created; once created, the body always runs to completion.
[[nodiscard]] Result<void> run_on_thread_and_join(const std::string& name, std::size_t stack_bytes,
                                                  std::function<void()> body);

}  // namespace tenvar::platform
