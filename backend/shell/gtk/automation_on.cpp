// Test build only: WebDriver reaches the web view through the inspector
// server it asks for, so the environment is kept and automation allowed.

#include <gio/gio.h>
#include <glib.h>

#include "shell/gtk/gtk_app.hpp"

namespace tenvar::shell::gtk {
namespace {

// An end-to-end test stands in for the service on the loopback behind a
// proxy, with a certificate it made itself. It names that certificate (a PEM
// file) and the service hosts it answers for; the view then accepts exactly
// that certificate for exactly those hosts. Every other certificate is still
// checked as in the shipped build, which has no such door.
void trust_test_service_certificate(WebKitWebContext* web_context) {
  const char* file = g_getenv("TENVAR_AUTOMATION_SERVICE_CERT");
  const char* hosts = g_getenv("TENVAR_AUTOMATION_SERVICE_HOSTS");
  if (file == nullptr || hosts == nullptr) return;
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(file, &error);
  if (certificate == nullptr) {
    g_printerr("automation: service certificate %s: %s\n", file, error->message);
    g_error_free(error);
    return;
  }
  gchar** names = g_strsplit(hosts, ",", -1);
  for (gchar** name = names; *name != nullptr; ++name) {
    if (**name != '\0')
      webkit_web_context_allow_tls_certificate_for_host(web_context, certificate, *name);
  }
  g_strfreev(names);
  g_object_unref(certificate);
}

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
  trust_test_service_certificate(web_context);
  // A driver starts the program with the inspector server it listens on.
  // Started any other way, the view is an ordinary one: it shows WebKit's
  // own dialogs, such as the file chooser, that a driven view never does.
  if (g_getenv("WEBKIT_INSPECTOR_SERVER") == nullptr) return FALSE;
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
  return TRUE;
}

}  // namespace tenvar::shell::gtk
