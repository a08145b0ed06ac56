#pragma once

#include <cstdlib>
#include <functional>
#include <string_view>

#include "shell/managed.hpp"
#include "shell/runtime.hpp"
#include "shell/window.hpp"

namespace tenvar::shell {

// What commands and handlers may reach of the running application. The
// desktop shell implements it over its window and event loop; test drivers
// implement it without either.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  [[nodiscard]] virtual Managed& managed() = 0;
  [[nodiscard]] virtual Runtime& runtime() = 0;

  // Queues `task` for the main thread from any thread. False when no event
  // loop runs (any more), in which case `task` is dropped.
  virtual bool run_on_main_thread(std::function<void()> task) {
    (void)task;
    return false;
  }

  // The window with this label, or null. Main thread only.
  [[nodiscard]] virtual Window* window(std::string_view label) {
    (void)label;
    return nullptr;
  }

  // Ends the process with `code`; with an event loop, once the loop is left.
  virtual void exit(int code) { std::exit(code); }
};

}  // namespace tenvar::shell
