// The application's real start-up with a control line on standard input, for
// the end-to-end tests. Built only with the tests. One request per line, one
// JSON answer per line:
//   items               the tray menu as [{id, text}]
//   tray <id>           activates that tray menu item (its real handler runs)
//   menu                {"shown"} of the tray menu; closes it again
//   embedded <signal>   emits "activate" or "popup-menu" on the embedded tray
//                       icon, as a tray host would: {"emitted"}
//   state               {"visible", "minimized"} of the window "main"
//   minimize            iconifies the window "main"
//   eval <expression>   awaits the expression in the page: {"ok": value} or {"err": text}
//   tray shown          {"shown"}: whether a tray host shows the icon
//   dialogs             the open dialogs as [{title, text, modal, for_main, buttons}]
//   dialog click <text> clicks the open dialog's button with that text: {"clicked"}
//   screenshot <path>   saves the whole screen as a PNG there, for a person to look at: {"saved"}
// With --no-icon the context carries no default window icon.

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_assets.hpp"
#include "config/context_thread.hpp"
#include "main/app_builder.hpp"
#include "main/dispatch_command.hpp"
#include "main/setup_app.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/gtk_tray.hpp"

namespace {

using nlohmann::json;
using tenvar::shell::gtk::GtkApp;

// A command whose "result" is script, not JSON: the bridge must refuse it.
constexpr std::string_view k_raw_command = "probe_raw_result";

void answer(const json& line) {
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

void on_eval_done(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    answer({{"err", error != nullptr ? error->message : "evaluation failed"}});
    g_clear_error(&error);
    return;
  }
  char* text = jsc_value_to_json(value, 0);
  answer(json::parse(text != nullptr ? text : "null", nullptr, false));
  g_free(text);
  g_object_unref(value);
}

std::vector<GtkWidget*> dialog_buttons(GtkWidget* dialog) {
  std::vector<GtkWidget*> buttons;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
  G_GNUC_END_IGNORE_DEPRECATIONS
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* c = children; c != nullptr; c = c->next) {
    if (GTK_IS_BUTTON(c->data) && gtk_widget_get_visible(GTK_WIDGET(c->data)))
      buttons.push_back(GTK_WIDGET(c->data));
  }
  g_list_free(children);
  return buttons;
}

std::vector<GtkWidget*> open_dialogs() {
  std::vector<GtkWidget*> found;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t != nullptr; t = t->next) {
    if (GTK_IS_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
      found.push_back(GTK_WIDGET(t->data));
  }
  g_list_free(tops);
  return found;
}

void handle(GtkApp& app, std::string_view line) {
  auto* window = app.shell_window("main");
  if (line == "items") {
    json items = json::array();
    if (auto* tray = app.tray()) {
      for (auto& [id, widget] : tray->items)
        items.push_back({{"id", id}, {"text", gtk_menu_item_get_label(GTK_MENU_ITEM(widget))}});
    }
    answer(items);
  } else if (line == "tray shown") {
    answer({{"shown", app.tray_shown()}});
  } else if (line.rfind("tray ", 0) == 0) {
    std::string_view id = line.substr(5);
    bool found = false;
    if (auto* tray = app.tray()) {
      for (auto& [item_id, widget] : tray->items) {
        if (item_id == id) {
          found = true;
          gtk_menu_item_activate(GTK_MENU_ITEM(widget));
        }
      }
    }
    answer({{"activated", found}});
  } else if (line == "menu" && app.tray() != nullptr) {
    GtkWidget* menu = app.tray()->menu;
    bool shown = gtk_widget_get_visible(menu) != FALSE;
    gtk_menu_popdown(GTK_MENU(menu));
    answer({{"shown", shown}});
  } else if (line.rfind("embedded ", 0) == 0 && app.tray() != nullptr) {
    std::string signal(line.substr(9));
    GtkStatusIcon* icon = app.tray()->fallback;
    if (icon != nullptr && signal == "activate") g_signal_emit_by_name(icon, "activate");
    if (icon != nullptr && signal == "popup-menu")
      g_signal_emit_by_name(icon, "popup-menu", 3u, static_cast<guint>(GDK_CURRENT_TIME));
    answer({{"emitted", icon != nullptr}});
  } else if (line == "state" && window != nullptr) {
    answer({{"visible", *window->is_visible()}, {"minimized", *window->is_minimized()}});
  } else if (line == "minimize" && window != nullptr) {
    gtk_window_iconify(window->gtk_window());
    answer({{"done", true}});
  } else if (line == "dialogs") {
    json list = json::array();
    for (GtkWidget* dialog : open_dialogs()) {
      json buttons = json::array();
      for (GtkWidget* b : dialog_buttons(dialog))
        buttons.push_back(gtk_button_get_label(GTK_BUTTON(b)));
      gchar* text = nullptr;
      if (GTK_IS_MESSAGE_DIALOG(dialog)) g_object_get(dialog, "text", &text, nullptr);
      const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
      list.push_back({{"title", title != nullptr ? title : ""},
                      {"text", text != nullptr ? text : ""},
                      {"modal", gtk_window_get_modal(GTK_WINDOW(dialog)) != FALSE},
                      {"for_main", window != nullptr && gtk_window_get_transient_for(GTK_WINDOW(
                                                            dialog)) == window->gtk_window()},
                      {"buttons", buttons}});
      g_free(text);
    }
    answer(list);
  } else if (line.rfind("dialog click ", 0) == 0) {
    std::string label(line.substr(13));
    bool clicked = false;
    for (GtkWidget* dialog : open_dialogs()) {
      for (GtkWidget* b : dialog_buttons(dialog)) {
        if (!clicked && label == gtk_button_get_label(GTK_BUTTON(b))) {
          gtk_button_clicked(GTK_BUTTON(b));
          clicked = true;
        }
      }
    }
    answer({{"clicked", clicked}});
  } else if (line.rfind("screenshot ", 0) == 0) {
    std::string path(line.substr(11));
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
    bool saved = shot != nullptr && gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    if (shot != nullptr) g_object_unref(shot);
    answer({{"saved", saved}});
  } else if (line.rfind("eval ", 0) == 0 && window != nullptr) {
    std::string body = "try { return {ok: await (" + std::string(line.substr(5)) +
                       ")}; } catch (e) { return {err: typeof e === 'string' ? e : "
                       "'not a string: ' + String(e)}; }";
    webkit_web_view_call_async_javascript_function(window->web_view(), body.c_str(), -1, nullptr,
                                                   nullptr, nullptr, nullptr, on_eval_done,
                                                   nullptr);
  } else {
    answer({{"err", "unknown probe request"}});
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    if (!(condition & G_IO_IN)) return G_SOURCE_REMOVE;
  }
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL)
    return G_SOURCE_REMOVE;
  std::string_view text(line, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  handle(*static_cast<GtkApp*>(data), text);
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  bool no_icon = argc > 1 && std::strcmp(argv[1], "--no-icon") == 0;
  auto builder = tenvar::app::make_app_builder();
  builder.setup([](tenvar::shell::App& app) -> tenvar::Result<void> {
    auto done = tenvar::app::setup_app(app);
    if (!done) return done;
    GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input,
                   static_cast<GtkApp*>(&app));
    return tenvar::Ok{};
  });
  builder.invoke_handler([](tenvar::shell::AppHandle& app, tenvar::shell::Invocation& call) {
    if (call.command == k_raw_command) {
      call.respond(tenvar::shell::InvokeResponse::success("globalThis.__probe_ran = true"));
      return true;
    }
    return tenvar::app::dispatch_command(app, call);
  });
  auto context = tenvar::config::build_context_on_thread(tenvar::config::AppAssets::compiled_in());
  if (context && no_icon) context->default_window_icon.reset();
  int code = tenvar::app::run_app(builder, std::move(context));
  std::fflush(nullptr);
  std::_Exit(code);
}
