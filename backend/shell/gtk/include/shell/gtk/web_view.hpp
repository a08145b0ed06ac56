#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace tenvar::shell::gtk {

class GtkApp;

// A web view on the application's web context with the global scripts
// injected, the page bridge attached and navigation kept to the page scheme.
[[nodiscard]] WebKitWebView* create_web_view(GtkApp& app, const std::string& window_label);

}  // namespace tenvar::shell::gtk
