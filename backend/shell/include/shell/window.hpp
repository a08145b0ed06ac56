#pragma once

// One window of the running application, as handlers see it. Every operation
// may fail with the shell's error text; callers decide whether that matters.

#include <string>

#include "platform/result.hpp"

namespace tenvar::shell {

class App;

class Window {
 public:
  virtual ~Window() = default;
  [[nodiscard]] virtual const std::string& label() const = 0;
  [[nodiscard]] virtual Result<bool> is_visible() = 0;
  [[nodiscard]] virtual Result<bool> is_minimized() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  // Brings the window forward with the keyboard focus; does nothing while the
  // window is minimised, so that only an explicit unminimise restores it.
  virtual Result<void> set_focus() = 0;
  virtual Result<void> unminimize() = 0;
  // The platform's own window object, for facilities that attach to it.
  [[nodiscard]] virtual Result<void*> native_handle() {
    return fail(std::string("this window has no native handle"));
  }
  // The application the window belongs to, for handlers that only get the window.
  [[nodiscard]] virtual App* app() { return nullptr; }
};

// The GTK window raises no `moved` or `theme_changed`; they stay so that the
// close handler is written, and tested, to ignore every event but a close
// request, moves and theme changes included.
enum class WindowEventKind { close_requested, resized, moved, focused, destroyed, theme_changed };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  [[nodiscard]] WindowEventKind kind() const noexcept { return kind_; }
  // Only meaningful for a close request: the window then stays.
  void prevent_close() noexcept { close_prevented_ = true; }
  [[nodiscard]] bool close_prevented() const noexcept { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

}  // namespace tenvar::shell
