#include "shell/gtk/gtk_tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "shell/gtk/gtk_app.hpp"

namespace tenvar::shell::gtk {
namespace {

constexpr const char* k_icon_name = "tray-icon";

struct ItemData {
  GtkApp* app;
  TrayState* tray;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (item->tray->spec.on_menu_event) item->tray->spec.on_menu_event(*item->app, item->id);
}

// The indicator takes its image from a file: write the icon where it can be
// found again, replacing the previous run's copy.
Result<std::filesystem::path> write_icon(const Icon& icon, const std::string& identifier) {
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 || icon.width == 0)
    return fail("the tray icon's pixels do not match its size");
  std::filesystem::path dir = std::filesystem::path(g_get_user_cache_dir()) / identifier / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  GError* error = nullptr;
  std::string file = (dir / (std::string(k_icon_name) + ".png")).string();
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error != nullptr ? error->message : "cannot write the tray icon";
    g_clear_error(&error);
    return fail(text);
  }
  return dir;
}

}  // namespace

Result<std::unique_ptr<TrayState>> make_tray(GtkApp& app, TrayIcon spec) {
  auto dir = write_icon(spec.icon, app.context().config.identifier);
  if (!dir) return fail(dir.error());

  auto tray = std::make_unique<TrayState>();
  tray->spec = std::move(spec);
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (const MenuItem& entry : tray->spec.menu) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_item_activate), new ItemData{&app, tray.get(), entry.id},
        [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);
    tray->items.emplace_back(entry.id, item);
  }
  gtk_widget_show_all(tray->menu);

  AppIndicator* indicator =
      app_indicator_new_with_path(app.context().config.identifier.c_str(), k_icon_name,
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str());
  if (indicator == nullptr) return fail("cannot create the tray icon");
  app_indicator_set_title(indicator, tray->spec.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray->indicator = G_OBJECT(indicator);
  return tray;
}

}  // namespace tenvar::shell::gtk
