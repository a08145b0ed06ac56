#include "shell/gtk/web_view.hpp"

#include <jsc/jsc.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace tenvar::shell::gtk {
namespace {

// Everything a pending reply needs once the answer is back on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::shared_ptr<LoopState> loop;
  InvokeResponse response;

  ~PendingReply() {
    if (reply != nullptr) webkit_script_message_reply_unref(reply);
    if (js != nullptr) g_object_unref(js);
  }
};

gboolean finish_reply(gpointer data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  if (pending->response.ok) {
    // The value must belong to the context the message came from, or the
    // page's promise never settles.
    JSCValue* value = jsc_value_new_string(pending->js, pending->response.body.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply,
                                                     pending->response.body.c_str());
  }
  return G_SOURCE_REMOVE;
}

struct Bridge {
  GtkApp* app;
  std::string window_label;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& bridge = *static_cast<Bridge*>(data);
  GtkApp& app = *bridge.app;
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "invalid IPC message: expected text");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  auto message = parse_ipc_message(raw);
  g_free(raw);
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return TRUE;
  }

  auto shared = std::make_shared<PendingReply>();
  shared->reply = webkit_script_message_reply_ref(reply);
  shared->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::weak_ptr<LoopState> loop = app.loop_state();
  Responder respond = [shared, loop](InvokeResponse response) {
    auto alive = loop.lock();
    if (!alive || !alive->alive) return;
    auto* pending = new PendingReply;
    std::swap(pending->reply, shared->reply);
    std::swap(pending->js, shared->js);
    pending->response = std::move(response);
    g_main_context_invoke(nullptr, finish_reply, pending);
  };
  route_call(app.context().authority, app, app.hooks().dispatch,
             Invocation{std::move(message->cmd), std::move(message->args),
                        WindowRef{bridge.window_label}, std::move(respond)});
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // New windows are never opened: the application decides where their link
  // goes. The window itself never leaves our pages.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    auto& bridge = *static_cast<Bridge*>(data);
    if (uri != nullptr && bridge.app->hooks().on_new_window)
      bridge.app->hooks().on_new_window(*bridge.app, uri);
    return TRUE;
  }
  if (uri == nullptr || !is_page_uri(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// window.open asks for a view to load the page in: none is given, and the
// link goes where a new-window navigation's would.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto& bridge = *static_cast<Bridge*>(data);
  if (uri != nullptr && bridge.app->hooks().on_new_window)
    bridge.app->hooks().on_new_window(*bridge.app, uri);
  return nullptr;
}

// The page's alert/confirm/prompt as a dialog of the window itself, in the
// application's language, answered asynchronously.
struct OpenDialog {
  WebKitScriptDialog* dialog;
  GtkWidget* entry;  // prompt only
};

void on_dialog_response(GtkDialog* widget, gint response, gpointer data) {
  std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
  const bool ok = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(open->dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(open->dialog, ok ? TRUE : FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Cancelled: the page gets null, which an unset text gives.
      if (ok)
        webkit_script_dialog_prompt_set_text(open->dialog,
                                             gtk_entry_get_text(GTK_ENTRY(open->entry)));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  webkit_script_dialog_close(open->dialog);
  webkit_script_dialog_unref(open->dialog);
  gtk_widget_destroy(GTK_WIDGET(widget));
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* widget = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(dialog));
  const char* title = parent != nullptr ? gtk_window_get_title(parent) : nullptr;
  if (title != nullptr) gtk_window_set_title(GTK_WINDOW(widget), title);
  if (question) gtk_dialog_add_button(GTK_DIALOG(widget), "Отмена", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(widget),
                        type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ? "Да" : "OK",
                        GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);

  auto* open = new OpenDialog{webkit_script_dialog_ref(dialog), nullptr};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    open->entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(open->entry),
                       webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget));
    gtk_container_add(GTK_CONTAINER(area), open->entry);
    gtk_widget_show(open->entry);
  }
  // Escape and the frame's close button answer as "Отмена".
  g_signal_connect(widget, "response", G_CALLBACK(on_dialog_response), open);
  gtk_window_present(GTK_WINDOW(widget));
  return TRUE;
}

// A file input's chooser, as a dialog of the window. Its "Открыть" answers
// with a response of its own, not GTK's accept: GTK's accept would add the
// chosen files to the user's recently used files, where an uploaded document
// would show in every later file chooser of the desktop.
constexpr gint k_choose_response = 1;

struct OpenChooser {
  WebKitFileChooserRequest* request;
  bool answered = false;

  ~OpenChooser() {
    // A dialog that goes without an answer (its window closed) cancels.
    if (!answered) webkit_file_chooser_request_cancel(request);
    g_object_unref(request);
  }
};

// The chosen files, or nothing while the dialog should stay open: a single
// folder is opened instead, as GTK's own accept does, and names that are not
// files are not taken.
std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
  std::vector<std::string> files;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n != nullptr; n = n->next)
    files.emplace_back(static_cast<char*>(n->data));
  g_slist_free_full(names, g_free);
  if (files.size() == 1 && g_file_test(files[0].c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, files[0].c_str());
    return {};
  }
  for (const std::string& file : files)
    if (!g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) return {};
  return files;
}

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& open = *static_cast<OpenChooser*>(data);
  if (response == k_choose_response) {
    std::vector<std::string> files = chosen_files(GTK_FILE_CHOOSER(dialog));
    if (files.empty()) return;
    std::vector<const gchar*> names;
    for (const std::string& file : files) names.push_back(file.c_str());
    names.push_back(nullptr);
    webkit_file_chooser_request_select_files(open.request, names.data());
    open.answered = true;
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  // A driver answers the chooser itself.
  if (webkit_web_view_is_controlled_by_automation(view)) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  const bool many = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      many ? "Выбор файлов" : "Выбор файла", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "Отмена",
      GTK_RESPONSE_CANCEL, "Открыть", k_choose_response, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), k_choose_response);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, many ? TRUE : FALSE);
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request))
    gtk_file_chooser_set_filter(chooser, filter);
  if (const gchar* const* selected = webkit_file_chooser_request_get_selected_files(request);
      selected != nullptr && selected[0] != nullptr)
    gtk_file_chooser_select_filename(chooser, selected[0]);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_chooser_response),
      new OpenChooser{WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))},
      [](gpointer data, GClosure*) { delete static_cast<OpenChooser*>(data); }, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
  return TRUE;
}

}  // namespace

WebKitWebView* create_web_view(GtkApp& app, const std::string& window_label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const std::string& source : app.context().global_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  const std::string handler(k_ipc_handler_name);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  g_signal_connect_data(
      content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_message),
      new Bridge{&app, window_label},
      [](gpointer data, GClosure*) { delete static_cast<Bridge*>(data); }, GConnectFlags{});

  // Scripts may ask for new windows outside a click (the page falls back to
  // window.open after a refused call): every such request only reaches the
  // application's new-window handler, never a view.
  WebKitSettings* settings =
      webkit_settings_new_with_settings("enable-developer-extras", FALSE, "enable-javascript", TRUE,
                                        "javascript-can-open-windows-automatically", TRUE, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(), "user-content-manager", content,
      "settings", settings, "is-controlled-by-automation", app.automation_controlled(), nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(on_decide_policy), new Bridge{&app, window_label},
      [](gpointer data, GClosure*) { delete static_cast<Bridge*>(data); }, GConnectFlags{});
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), nullptr);
  g_signal_connect_data(
      view, "create", G_CALLBACK(on_create), new Bridge{&app, window_label},
      [](gpointer data, GClosure*) { delete static_cast<Bridge*>(data); }, GConnectFlags{});
  return view;
}

}  // namespace tenvar::shell::gtk
