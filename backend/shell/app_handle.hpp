#pragma once

#include "shell/managed.hpp"
#include "shell/runtime.hpp"

namespace tenvar::shell {

// What commands and handlers may reach of the running application. The
// desktop shell implements it over its window and event loop; test drivers
// implement it without either.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  [[nodiscard]] virtual Managed& managed() = 0;
  [[nodiscard]] virtual Runtime& runtime() = 0;
};

}  // namespace tenvar::shell
