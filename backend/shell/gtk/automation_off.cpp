#include <glib.h>

#include "shell/gtk/gtk_app.hpp"

namespace tenvar::shell::gtk {

void prepare_environment() {
  // Either variable makes WebKit open an inspector port to anyone who connects.
  g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

gboolean setup_automation(GtkApp&, WebKitWebContext*) { return FALSE; }

}  // namespace tenvar::shell::gtk
