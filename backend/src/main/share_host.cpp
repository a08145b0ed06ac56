/*
 * Implements the share host over the app handle. Tasks are forwarded to the shell's event loop,
 * and the share sheet is shown over the native handle of the window found by label. Each failing
 * step becomes an error message naming that step.
 */
#include "main/share_host.hpp"

#include "platform/share_sheet.hpp"

namespace tenvar::app {

Result<void> AppShareHost::run_on_main_thread(std::function<void()> task) {
  if (!app_.run_on_main_thread(std::move(task)))
    return fail(std::string("the event loop is not running"));
  return Ok{};
}

Result<void> AppShareHost::show_share_ui(const std::string& window_label,
                                         const platform::ShareContent& content) {
  shell::Window* window = app_.window(window_label);
  if (window == nullptr) return fail("hwnd() failed: no window labelled " + window_label);
  auto handle = window->native_handle();
  if (!handle) return fail("hwnd() failed: " + handle.error());
  if (auto shown = platform::show_share_sheet(*handle, content); !shown)
    return fail("ShowShareUIForWindow: " + shown.error());
  return Ok{};
}

}  // namespace tenvar::app
