/*
 * Serves the application's assets to web views over the custom page scheme. serve turns a request
 * URI into an asset path, looks it up in the AssetProvider, and answers with its bytes and a
 * content type chosen by extension. page_uri and is_page_uri build and recognise URIs under the
 * single origin k_origin.
 */
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/gtk/gtk_app.hpp"

namespace tenvar::shell::gtk {
namespace {

constexpr std::string_view k_origin = "tenvar://localhost/";

// The match is case-sensitive on the suffix: "/app.JS" and any unknown extension get
// application/octet-stream.
std::string_view content_type(std::string_view path) {
  auto ends = [path](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const AssetProvider*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string path;
  if (is_page_uri(uri)) {
    path = std::string(uri.substr(k_origin.size() - 1));
    path = path.substr(0, path.find_first_of("?#"));
  }
  // A URI outside the origin leaves path empty and gets the not-found error without the provider
  // being asked.
  auto body = path.empty() ? std::nullopt : assets.get(path);
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap and is owned by the GBytes. The lambda frees it when the last
  // reference goes, so the stream may outlive this call.
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type(path)).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

std::string page_uri(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(k_origin) + std::string(path);
}

bool is_page_uri(std::string_view uri) { return uri.substr(0, k_origin.size()) == k_origin; }

void register_page_scheme(WebKitWebContext* web_context, const AssetProvider& assets) {
  // The provider is passed by address with no destroy notify, so it must outlive web_context.
  webkit_web_context_register_uri_scheme(web_context, k_page_scheme, serve,
                                         const_cast<AssetProvider*>(&assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, k_page_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_page_scheme);
}

}  // namespace tenvar::shell::gtk
