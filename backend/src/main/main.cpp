#include <cstdio>
#include <cstdlib>

#include "config/app_assets.hpp"
#include "config/context_thread.hpp"
#include "main/app_builder.hpp"

int main() {
  auto builder = tenvar::app::make_app_builder();
  auto context = tenvar::config::build_context_on_thread(tenvar::config::AppAssets::compiled_in());
  int code = tenvar::app::run_app(builder, std::move(context));
  // Nothing of the application runs at exit: no destructor waits for a task
  // or a child program.
  std::fflush(nullptr);
  std::_Exit(code);
}
