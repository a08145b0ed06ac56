#pragma once

// The application builder: the hooks the application registers before the
// shell runs, and the application object the setup hook and handlers get.

#include <functional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/context.hpp"
#include "shell/invoke.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace tenvar::shell {

// The running application as the setup hook and the handlers see it.
class App : public AppHandle {
 public:
  [[nodiscard]] virtual const Context& context() const = 0;
  // Puts a tray icon in place for the life of the process.
  virtual Result<void> create_tray(TrayIcon tray) = 0;
  // Whether a tray host shows the icon now, so the user can reach it.
  [[nodiscard]] virtual bool tray_shown() const { return false; }
};

using SecondInstanceHandler =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using SetupHook = std::function<Result<void>(App&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
// Answers whether it handled the name; an unhandled call is refused by the shell.
using Dispatcher = std::function<bool(AppHandle&, Invocation&)>;
// A page's request for a new window (window.open, a link to a new window), with
// its target; the shell never opens one itself.
using NewWindowHandler = std::function<void(App&, const std::string& uri)>;

struct Hooks {
  SecondInstanceHandler on_second_instance;  // set: a later launch hands over to this one
  SetupHook setup;
  WindowEventHandler on_window_event;
  Dispatcher dispatch;
  NewWindowHandler on_new_window;
};

class Builder {
 public:
  Builder& single_instance(SecondInstanceHandler on_second_instance);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(Dispatcher dispatch);
  Builder& on_new_window(NewWindowHandler handler);

  // Runs the application until it exits and answers the exit code: 0 in a
  // later launch that handed over. An error is fatal: the shell could not
  // start, or the setup hook failed (its text unchanged).
  [[nodiscard]] Result<int> run(Context context);

 private:
  Hooks hooks_;
};

}  // namespace tenvar::shell
