#include "quarlo-desktop/src/shell/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "lib/log.h"
#include "quarlo-desktop/src/lib/link_policy.h"
#include "quarlo-desktop/src/lib/opener.h"
#include "quarlo-desktop/src/shell/app.h"
#include "quarlo-desktop/src/shell/page_bridge.h"
#include "quarlo-desktop/src/shell/test_hook.h"
#include "quarlo-desktop/src/shell/window_state_keeper.h"

namespace quarlo::desktop {
namespace {

void fail_request(WebKitURISchemeRequest* request, const std::string& why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers every request of the page's scheme from the embedded assets.
void answer_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const AppContext*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_page_url(uri)) {
    fail_request(request, "no such page");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = answer_asset(context->assets, path ? path : "/");
  if (!answer) {
    log_err("page: " + answer.error());
    fail_request(request, answer.error());
    return;
  }
  const gsize size = answer->body.size();
  auto* body = new std::string(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size,
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const std::string mime = answer->content_type.substr(0, answer->content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer->headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: WebKit's own handling
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  NavigationRequest r;
  r.url = uri ? uri : "";
  r.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  r.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  r.mouse_button = webkit_navigation_action_get_mouse_button(action);
  r.ctrl = modifiers & GDK_CONTROL_MASK;
  r.shift = modifiers & GDK_SHIFT_MASK;
  r.alt = modifiers & GDK_MOD1_MASK;
  r.meta = modifiers & (GDK_META_MASK | GDK_SUPER_MASK);
  switch (decide_navigation(r)) {
    case NavigationVerdict::kLoad:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::kOpenExternal:
      webkit_policy_decision_ignore(decision);
      // The click never waits for the opener.
      open_without_waiting(std::string(r.url));
      break;
    case NavigationVerdict::kDrop:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// No dialog ever: the page brings its own. confirm answers false; leaving
// the page is never held up.
gboolean answer_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    default:
      break;
  }
  return TRUE;
}

void set_icon(GtkWindow* window, const std::string& png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// TRUE keeps the window: the close is refused.
gboolean forward_close_request(GtkWidget* widget, GdkEvent*, gpointer) {
  return on_window_event(GTK_WINDOW(widget), WindowEvent::kCloseRequested) ? TRUE : FALSE;
}

void forward_destroyed(GtkWidget* widget, gpointer) { on_window_event(GTK_WINDOW(widget), WindowEvent::kDestroyed); }

}  // namespace

bool window_positions_known() {
  // By type name: the X11 header defines macros that clash with ours.
  GdkDisplay* display = gdk_display_get_default();
  return display && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0;
}

void register_page_scheme(const AppContext& context) {
  WebKitWebContext* web = webkit_web_context_get_default();
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), answer_page_request,
                                         const_cast<AppContext*>(&context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

GtkWindow* create_main_window(GtkApplication* app, const AppContext& context) {
  const WindowConfig& config = context.window;
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
  const std::string label(config.label);
  gtk_widget_set_name(GTK_WIDGET(window), label.c_str());
  gtk_window_set_title(window, std::string(config.title).c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  limits.max_width = config.max_width;
  limits.max_height = config.max_height;
  gtk_window_set_geometry_hints(window, nullptr, &limits,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_position(window, config.centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_focus_on_map(window, config.focused);
  set_icon(window, context.window_icon);
  g_signal_connect(window, "delete-event", G_CALLBACK(forward_close_request), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(forward_destroyed), nullptr);

  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_widget_set_name(GTK_WIDGET(view), label.c_str());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, config.developer_extras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  attach_page_bridge(view, window, context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(answer_script_dialog), nullptr);
  attach_test_hook(view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  keep_window_state(window, config);
  webkit_web_view_load_uri(view, std::string(kPageUrl).c_str());
  return window;
}

}  // namespace quarlo::desktop
