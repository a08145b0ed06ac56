#include "config/context_thread.hpp"

#include <exception>
#include <optional>

#include "config/app_context.hpp"
#include "platform/thread.hpp"

namespace tenvar::config {

Result<shell::Context> context_thread_main(AppAssets assets) { return build_app_context(assets); }

Result<shell::Context> build_context_on_thread(AppAssets assets, ContextEntry entry,
                                               ThreadRunner runner) {
  if (entry == nullptr) entry = &context_thread_main;
  if (runner == nullptr) runner = &platform::run_on_thread_and_join;

  // The thread's start code: a failure inside the build becomes the join's
  // failed result and is never raised again on this thread.
  std::optional<Result<shell::Context>> built;
  auto started = runner("context-build", k_context_thread_stack, [&] {
    try {
      built.emplace(entry(assets));
    } catch (...) {
      // Only running out of memory is left to throw here.
    }
  });
  if (!started) return fail("unable to create thread with 8MiB stack: " + started.error());
  if (!built || !*built) return fail("failed to create the generated application context");
  return std::move(**built);
}

}  // namespace tenvar::config
