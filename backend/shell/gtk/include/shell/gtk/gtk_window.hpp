/*
 * Declares the GTK window behind the shell's Window interface. Its GTK callbacks are static
 * members that get the object through user data, so the object must outlive every signal connected
 * to it. On destruction it disconnects those handlers itself.
 */
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/context.hpp"
#include "shell/window.hpp"

namespace tenvar::shell::gtk {

class GtkApp;

// One top-level window with its web view, created from a WindowConfig.
class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(GtkApp& app, const WindowConfig& config);
  ~GtkShellWindow() override;
  GtkShellWindow(const GtkShellWindow&) = delete;
  GtkShellWindow& operator=(const GtkShellWindow&) = delete;

  const std::string& label() const override { return label_; }
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> unminimize() override;
  Result<void*> native_handle() override;
  App* app() override;

  [[nodiscard]] GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  [[nodiscard]] WebKitWebView* web_view() const { return view_; }

 private:
  Result<void> alive() const;
  void raise_event(WindowEventKind kind);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static void apply_frame_style(gpointer self);

  GtkApp& app_;
  std::string label_;
  // Holds our own reference. It is null once GTK has destroyed the window, and from then on every
  // query fails through alive().
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Changed only by window-state events that touch the iconified bit.
  bool minimized_ = false;
  std::string theme_variant_;  // of the frame; empty: the desktop's
  // These say what apply_frame_style advertises to the window manager as functions and frame
  // buttons. The constructor fills them from the config.
  bool offers_resize_ = true, offers_maximize_ = true, offers_minimize_ = true,
       offers_close_ = true, decorated_ = true;
};

}  // namespace tenvar::shell::gtk
