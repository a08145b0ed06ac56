// Test build only: WebDriver reaches the web view through the inspector
// server it asks for, so the environment is kept and automation allowed.

#include "shell/gtk/gtk_app.hpp"

namespace tenvar::shell::gtk {
namespace {

// The driver closes the view when its session ends: that ends this test run.
void on_view_close(WebKitWebView*, gpointer data) { static_cast<GtkApp*>(data)->exit(0); }

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  GtkShellWindow* window = app->shell_window(app->context().config.windows.front().label);
  if (window == nullptr) return nullptr;
  WebKitWebView* view = window->web_view();
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_view_close), app);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), app);
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().config.product_name.c_str());
  const auto& v = app->context().package_info.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                      static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
}

}  // namespace

void prepare_environment() {}

gboolean setup_automation(GtkApp& app, WebKitWebContext* web_context) {
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
  return TRUE;
}

}  // namespace tenvar::shell::gtk
