// The desktop has no share facility of its own here, so the sheet is a small
// dialog: the title, the text and the link, with a button that copies the
// link (or the text when there is no link) to the clipboard.

#include <gtk/gtk.h>

#include "platform/share_sheet.hpp"

namespace tenvar::platform {
namespace {

constexpr int k_copy_response = 1;

void on_response(GtkDialog* dialog, int response, gpointer data) {
  if (response == k_copy_response) {
    const char* text = static_cast<const char*>(data);
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text, -1);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

GtkWidget* text_label(const std::string& text, bool heading) {
  // Plain text only: the content comes from the page and must not become markup.
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  if (heading) gtk_style_context_add_class(gtk_widget_get_style_context(label), "title");
  return label;
}

}  // namespace

Result<void> show_share_sheet(void* window, const ShareContent& content) {
  if (window == nullptr || !GTK_IS_WINDOW(window)) return fail(std::string("not a window"));
  const bool has_link = !content.url.empty();
  GtkWidget* dialog =
      gtk_dialog_new_with_buttons("Поделиться", GTK_WINDOW(window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                  has_link ? "Копировать ссылку" : "Копировать текст",
                                  k_copy_response, "Закрыть", GTK_RESPONSE_CLOSE, nullptr);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(area), 12);
  gtk_box_set_spacing(GTK_BOX(area), 8);
  if (!content.title.empty())
    gtk_container_add(GTK_CONTAINER(area), text_label(content.title, true));
  if (!content.text.empty())
    gtk_container_add(GTK_CONTAINER(area), text_label(content.text, false));
  if (has_link) gtk_container_add(GTK_CONTAINER(area), text_label(content.url, false));

  // The copied text lives as long as the dialog.
  char* copied = g_strdup(has_link ? content.url.c_str() : content.text.c_str());
  g_object_set_data_full(G_OBJECT(dialog), "tenvar-share-copy", copied, g_free);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), copied);
  gtk_widget_show_all(dialog);
  return Ok{};
}

}  // namespace tenvar::platform
