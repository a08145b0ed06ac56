#pragma once

#include "platform/result.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"

namespace tenvar::app {

inline constexpr int k_fatal_exit = 101;

// The shell assembled in start-up order: the single-instance guard with
// `on_second_instance`, the setup hook, `hide_on_close`, `dispatch_command`.
[[nodiscard]] shell::Builder make_app_builder();

// Runs the shell with a built context. Every fatal path writes its message to
// standard error and answers 101; otherwise the exit code the shell ended with.
[[nodiscard]] int run_app(shell::Builder& builder, Result<shell::Context> context);

}  // namespace tenvar::app
