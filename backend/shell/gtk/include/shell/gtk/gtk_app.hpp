#pragma once

// The GTK backend's application object (private to the shell and its test
// probe). Lives on the main thread for the whole event loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace tenvar::shell::gtk {

struct TrayState;

// Shared with worker threads so they can tell whether the loop still runs.
struct LoopState {
  std::atomic<bool> alive{true};
};

class GtkApp final : public App {
 public:
  GtkApp(Context context, Hooks hooks);
  ~GtkApp() override;

  Managed& managed() override { return managed_; }
  Runtime& runtime() override { return *runtime_; }
  bool run_on_main_thread(std::function<void()> task) override;
  Window* window(std::string_view label) override;
  void exit(int code) override;
  const Context& context() const override { return context_; }
  Result<void> create_tray(TrayIcon tray) override;
  bool tray_shown() const override;

  // Creates the configured windows, runs the setup hook, then the loop.
  Result<int> run();

  [[nodiscard]] const Hooks& hooks() const { return hooks_; }
  [[nodiscard]] WebKitWebContext* web_context() const { return web_context_; }
  [[nodiscard]] GtkShellWindow* shell_window(std::string_view label);
  [[nodiscard]] TrayState* tray() const { return tray_.get(); }
  [[nodiscard]] std::shared_ptr<LoopState> loop_state() const { return loop_; }
  // Only a test build lets WebDriver drive the view.
  [[nodiscard]] gboolean automation_controlled() const { return automation_; }

 private:
  Context context_;
  Hooks hooks_;
  Managed managed_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<LoopState> loop_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<GtkShellWindow>> windows_;
  std::unique_ptr<TrayState> tray_;
  int exit_code_ = 0;
  gboolean automation_ = FALSE;
};

// Supplied by exactly one of automation_off.cpp (the shipped build) and
// automation_on.cpp (the end-to-end test build).
// Called before anything else touches the environment or WebKit.
void prepare_environment();
// Lets WebDriver drive `web_context`; answers whether views must be created
// as controlled by automation.
[[nodiscard]] gboolean setup_automation(GtkApp& app, WebKitWebContext* web_context);

// Keeps GTK's dark preference, which the web view reports to pages as their
// colour scheme, at the desktop's: the desktop portal's colour scheme while a
// portal runs on the session bus and says one, else the user's own GTK setting.
// Follows the portal's changes for the life of the process.
void follow_desktop_appearance();

// Registers the page scheme and its security rules on `web_context`.
void register_page_scheme(WebKitWebContext* web_context, const AssetProvider& assets);

// The scheme the page is served from, and the URI of a page path.
inline constexpr const char* k_page_scheme = "tenvar";
[[nodiscard]] std::string page_uri(std::string_view path);
[[nodiscard]] bool is_page_uri(std::string_view uri);

}  // namespace tenvar::shell::gtk
