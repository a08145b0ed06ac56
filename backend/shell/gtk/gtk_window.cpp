/*
 * Builds a GTK top-level window around a web view from a WindowConfig and reports its lifecycle to
 * the application's window-event hook. The constructor sets window properties, size hints and
 * position, and records which window-manager functions to offer. It then connects signal handlers
 * with the object as user data and starts loading the page. apply_frame_style re-applies the
 * offered functions, decorations and X11 theme variant when the window realizes, when it maps, and
 * when the process-wide dark preference changes. Each query checks alive() first, because
 * on_destroy clears window_ and view_ when GTK destroys the window before this object goes away.
 */
#include "shell/gtk/gtk_window.hpp"

#include <gdk/gdkx.h>

#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/web_view.hpp"

namespace tenvar::shell::gtk {

GtkShellWindow::GtkShellWindow(GtkApp& app, const WindowConfig& config)
    : app_(app), label_(config.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Our own reference is dropped exactly once. If GTK destroys the window first, on_destroy drops
  // it and nulls window_. Otherwise the destructor drops it after destroying the widget.
  g_object_ref_sink(window_);  // kept until we say so, whatever the toolkit does
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
  gtk_window_set_keep_above(w, config.always_on_top);
  gtk_window_set_keep_below(w, config.always_on_bottom);
  if (!config.closable) gtk_window_set_deletable(w, FALSE);

  GdkGeometry hints{};
  int mask = 0;
  // A side left unset becomes 0: min_width 300 alone gives a minimum of 300x0.
  if (config.min_width || config.min_height) {
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  // A side left unset becomes G_MAXSHORT: max_height 600 alone gives 32767x600, so the width stays
  // practically unbounded.
  if (config.max_width || config.max_height) {
    hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
    hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  // With neither bound set, GTK's default geometry is left untouched.
  if (mask != 0)
    gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(mask));

  // Centering wins over an explicit position, and a position needs both coordinates: a lone x or y
  // is ignored.
  if (config.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  } else if (config.x && config.y) {
    gtk_window_move(w, static_cast<int>(*config.x), static_cast<int>(*config.y));
  }
  // The window's own theme reaches its frame only. GTK's prefer-dark setting
  // is process-wide and is what the web view reports to the page as the
  // desktop's colour scheme, so it stays the desktop's (desktop_appearance).
  if (config.theme != Theme::system)
    theme_variant_ = config.theme == Theme::dark ? "dark" : "light";
  // Maximising a window that cannot grow would only move it: not offered.
  offers_maximize_ = config.maximizable && config.resizable && !config.max_width &&
                     !config.max_height && !config.fullscreen;
  // apply_frame_style reads these flags each time it runs. They are fixed here and never change
  // afterwards.
  offers_resize_ = config.resizable;
  decorated_ = config.decorations;
  offers_minimize_ = config.minimizable;
  offers_close_ = config.closable;
  // Both handlers run after GTK's own, once the GdkWindow exists, so our functions and variant
  // replace what GTK set on realize and on showing.
  g_signal_connect_after(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect_after(window_, "map", G_CALLBACK(on_realize), this);
  // Swapped, so apply_frame_style gets this as its only argument. The settings object outlives the
  // window, which is why the destructor disconnects this handler by data.
  g_signal_connect_swapped(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                           G_CALLBACK(apply_frame_style), this);

  view_ = create_web_view(app_, label_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  webkit_web_view_load_uri(view_, page_uri(config.url).c_str());
  if (config.maximized) gtk_window_maximize(w);
  if (config.fullscreen) gtk_window_fullscreen(w);
  // A hidden window still shows its view, so a later show() of the window alone displays the page,
  // as gtk_widget_show does not recurse.
  if (config.visible) {
    gtk_widget_show_all(window_);
    if (config.focus) gtk_window_present(w);
  } else {
    gtk_widget_show(GTK_WIDGET(view_));
  }
}

// Disconnecting first keeps on_destroy from running during destruction, so no destroyed event
// reaches the hook from here. The window_ check skips a window GTK has already destroyed.
GtkShellWindow::~GtkShellWindow() {
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
}

Result<void> GtkShellWindow::alive() const {
  if (window_ == nullptr) return fail("the window is gone");
  return Ok{};
}

Result<bool> GtkShellWindow::is_visible() {
  if (auto ok = alive(); !ok) return fail(ok.error());
  return static_cast<bool>(gtk_widget_get_visible(window_));
}

// minimized_ is tracked from window-state events, not queried, and starts false.
Result<bool> GtkShellWindow::is_minimized() {
  if (auto ok = alive(); !ok) return fail(ok.error());
  return minimized_;
}

Result<void> GtkShellWindow::show() {
  if (auto ok = alive(); !ok) return ok;
  gtk_widget_show(window_);
  return Ok{};
}

Result<void> GtkShellWindow::hide() {
  if (auto ok = alive(); !ok) return ok;
  gtk_widget_hide(window_);
  return Ok{};
}

Result<void> GtkShellWindow::set_focus() {
  if (auto ok = alive(); !ok) return ok;
  // Presenting would also deiconify; a minimised window keeps its state.
  if (minimized_) return Ok{};
  // Passes the time of the event being handled, or GDK_CURRENT_TIME when there is none.
  gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
  return Ok{};
}

Result<void> GtkShellWindow::unminimize() {
  if (auto ok = alive(); !ok) return ok;
  gtk_window_deiconify(GTK_WINDOW(window_));
  return Ok{};
}

Result<void*> GtkShellWindow::native_handle() {
  if (auto ok = alive(); !ok) return fail(ok.error());
  // The handle is the GtkWidget* of the top-level, not its GdkWindow.
  return static_cast<void*>(window_);
}

App* GtkShellWindow::app() { return &app_; }

void GtkShellWindow::on_realize(GtkWidget*, gpointer self) { apply_frame_style(self); }

// GTK sets the frame's variant from prefer-dark on realize and on each change
// of it; ours is put back after it.
void GtkShellWindow::apply_frame_style(gpointer self) {
  auto* me = static_cast<GtkShellWindow*>(self);
  // The settings handler stays connected after on_destroy has nulled window_, so a later
  // dark-preference change lands here with nothing to style.
  if (me->window_ == nullptr) return;
  GdkWindow* gdk = gtk_widget_get_window(me->window_);
  // Before realize there is no GdkWindow; the realize handler applies the style later.
  if (gdk == nullptr) return;
  // Named one by one: window managers read "all but these" as "all".
  int offered = GDK_FUNC_MOVE;
  if (me->offers_resize_) offered |= GDK_FUNC_RESIZE;
  if (me->offers_maximize_) offered |= GDK_FUNC_MAXIMIZE;
  if (me->offers_minimize_) offered |= GDK_FUNC_MINIMIZE;
  if (me->offers_close_) offered |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(offered));
  // An undecorated window keeps the decorations GTK gave it.
  if (me->decorated_) {
    int buttons = GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU;
    if (me->offers_resize_) buttons |= GDK_DECOR_RESIZEH;
    if (me->offers_maximize_) buttons |= GDK_DECOR_MAXIMIZE;
    if (me->offers_minimize_) buttons |= GDK_DECOR_MINIMIZE;
    gdk_window_set_decorations(gdk, static_cast<GdkWMDecoration>(buttons));
  }
#ifdef GDK_WINDOWING_X11
  // An empty variant means the desktop's, so GTK's own variant stays.
  if (!me->theme_variant_.empty() && GDK_IS_X11_WINDOW(gdk))
    gdk_x11_window_set_theme_variant(gdk, me->theme_variant_.data());
#endif
}

void GtkShellWindow::raise_event(WindowEventKind kind) {
  WindowEvent event(kind);
  // Without a hook the event is dropped.
  if (app_.hooks().on_window_event) app_.hooks().on_window_event(*this, event);
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<GtkShellWindow*>(self);
  WindowEvent event(WindowEventKind::close_requested);
  if (me->app_.hooks().on_window_event) me->app_.hooks().on_window_event(*me, event);
  // TRUE stops GTK's default handling, so the window stays open. FALSE lets GTK destroy it, which
  // runs on_destroy.
  return event.close_prevented() ? TRUE : FALSE;
}

gboolean GtkShellWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* me = static_cast<GtkShellWindow*>(self);
  // Only a change of the iconified bit updates minimized_; maximize or fullscreen changes leave it
  // alone.
  if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
    me->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  // Every configure event counts, including a move that keeps the size.
  static_cast<GtkShellWindow*>(self)->raise_event(WindowEventKind::resized);
  return FALSE;
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
  static_cast<GtkShellWindow*>(self)->raise_event(WindowEventKind::focused);
  return FALSE;
}

// The hook sees destroyed while window_ is still valid. After that our reference is dropped,
// alive() fails, and the destructor skips destroy.
void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* me = static_cast<GtkShellWindow*>(self);
  me->raise_event(WindowEventKind::destroyed);
  g_signal_handlers_disconnect_by_data(me->window_, me);
  g_object_unref(me->window_);
  me->window_ = nullptr;
  me->view_ = nullptr;
}

}  // namespace tenvar::shell::gtk
