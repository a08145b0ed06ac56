/*
 * Wires the shell's hooks into one builder and runs it with a context built elsewhere. run_app
 * prints any failure, whether building the context or running the shell, to standard error and
 * returns the fatal code; otherwise it returns the shell's own exit code.
 */
#include "main/app_builder.hpp"

#include <cstdio>
#include <utility>

#include "main/dispatch_command.hpp"
#include "main/setup_app.hpp"
#include "main/window_handlers.hpp"

namespace tenvar::app {

shell::Builder make_app_builder() {
  shell::Builder builder;
  builder.single_instance(on_second_instance)
      .setup(setup_app)
      .on_window_event(hide_on_close)
      .invoke_handler(dispatch_command)
      .on_new_window(open_new_window_request);
  return builder;
}

int run_app(shell::Builder& builder, Result<shell::Context> context) {
  // A context that failed to build never reaches the shell, so the builder is not run at all.
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return k_fatal_exit;
  }
  auto ran = builder.run(std::move(context).value());
  if (!ran) {
    std::fprintf(stderr, "error while running the application: %s\n", ran.error().c_str());
    return k_fatal_exit;
  }
  return *ran;
}

}  // namespace tenvar::app
