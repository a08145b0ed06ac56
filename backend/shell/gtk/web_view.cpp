#include "shell/gtk/web_view.hpp"

#include <jsc/jsc.h>

#include <memory>
#include <string>
#include <utility>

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
  g_signal_connect_data(
      view, "create", G_CALLBACK(on_create), new Bridge{&app, window_label},
      [](gpointer data, GClosure*) { delete static_cast<Bridge*>(data); }, GConnectFlags{});
  return view;
}

}  // namespace tenvar::shell::gtk
