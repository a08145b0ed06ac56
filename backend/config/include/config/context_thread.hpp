#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "config/app_assets.hpp"
#include "platform/result.hpp"
#include "shell/context.hpp"

namespace tenvar::config {

inline constexpr std::size_t k_context_thread_stack = 8 * 1024 * 1024;

// The whole body of the context thread: hands the table on and returns the
// context, or the build's error.
[[nodiscard]] Result<shell::Context> context_thread_main(AppAssets assets);

using ContextEntry = Result<shell::Context> (*)(AppAssets);
using ThreadRunner = Result<void> (*)(const std::string& name, std::size_t stack_bytes,
                                      std::function<void()> body);

// Builds the application context on a thread of its own with an 8 MiB stack
// and joins it at once. The error is the one line `main` writes to standard
// error before it exits with code 101. The entry and the runner are seams for
// tests; start-up uses the defaults.
[[nodiscard]] Result<shell::Context> build_context_on_thread(AppAssets assets,
                                                             ContextEntry entry = nullptr,
                                                             ThreadRunner runner = nullptr);

}  // namespace tenvar::config
