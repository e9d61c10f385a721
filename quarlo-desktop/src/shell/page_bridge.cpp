#include "quarlo-desktop/src/shell/page_bridge.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <thread>

#include "lib/files.h"
#include "lib/json_record.h"
#include "lib/log.h"
#include "quarlo-desktop/src/lib/ipc/ipc_bridge.h"
#include "quarlo-desktop/src/lib/opener.h"
#include "quarlo-desktop/src/lib/setup.h"
#include "quarlo-desktop/src/lib/update/update_install.h"
#include "quarlo-desktop/src/shell/app.h"
#include "quarlo-desktop/src/shell/main_thread.h"

namespace quarlo::desktop {
namespace {

// Defines `window.quarlo` before any script of the page runs. Replies are
// {"ok":true,"value":...} or {"ok":false,"error":...}, handed over as JSON
// text: a value handed over as an object loses its member order on the way
// to the page. `invoke` sends its
// arguments as JSON text (so the native side reads them as the page wrote
// them), or an ArrayBuffer or typed array as a bytes payload (its bytes as
// a list of numbers: the message handler does not carry buffers). Events reach the listeners of `on`
// through `__quarloEvent`, with the payload as JSON text; none is replayed.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.quarlo;
  const post = (message) =>
    handler.postMessage(message).then((text) => {
      const reply = typeof text === "string" ? JSON.parse(text) : null;
      return reply && reply.ok ? reply.value : Promise.reject(reply ? reply.error : "no reply");
    });
  const bytes = (a) =>
    a instanceof ArrayBuffer ? Array.from(new Uint8Array(a))
      : ArrayBuffer.isView(a) ? Array.from(new Uint8Array(a.buffer, a.byteOffset, a.byteLength))
      : null;
  const listeners = new Map();
  const off = (event, listener) => {
    const set = listeners.get(String(event));
    if (set) set.delete(listener);
  };
  const quarlo = Object.freeze({
    shell: (op, args) => post({ shell: String(op), args: args ?? {} }),
    invoke: (command, args) => {
      try {
        const raw = bytes(args);
        if (raw) return post({ cmd: String(command), bytes: raw });
        return post({ cmd: String(command), args: JSON.stringify(args === undefined ? {} : args) });
      } catch (e) {
        return Promise.reject(String(e));
      }
    },
    on: (event, listener) => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(listener);
      return () => off(name, listener);
    },
    off,
  });
  Object.defineProperty(window, "quarlo", { value: quarlo, enumerable: true });
  Object.defineProperty(window, "__quarloEvent", {
    value: (event, payloadText) => {
      let payload;
      try {
        payload = JSON.parse(payloadText);
      } catch {
        return;
      }
      for (const listener of [...(listeners.get(event) ?? [])]) {
        try {
          listener(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
})();)JS";

constexpr const char* kHandlerName = "quarlo";

struct BridgeState {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  const AppContext* context = nullptr;
};

// Holds one pending reply; answers it once, on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  // The last holder may be a command's worker thread: the references go
  // back on the main thread.
  ~PendingReply() {
    post_to_main([reply = reply_, js = js_] {
      if (reply) webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const BridgeReply& r) {
    if (!reply_) return;
    const std::string text = r.json();
    JSCValue* value = jsc_value_new_string(js_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

BridgeReplier replier_for(std::shared_ptr<PendingReply> pending) {
  return [pending](const BridgeReply& r) { pending->send(r); };
}

// Commands answer from their own threads; the answer goes to the page from
// the main thread.
IpcReplier command_replier_for(std::shared_ptr<PendingReply> pending) {
  return [pending](const BridgeReply& r) { post_to_main([pending, r] { pending->send(r); }); };
}

// The payload of {"cmd": name, "args": <JSON text>} or {"cmd": name,
// "bytes": [...]}; from a page that posts by hand, `args` may be a value.
IpcPayload command_payload(JSCValue* message) {
  if (!jsc_value_is_object(message)) return IpcPayload::from_json_text("{}");
  if (jsc_value_object_has_property(message, "bytes")) return IpcPayload::raw_bytes();
  if (!jsc_value_object_has_property(message, "args")) return IpcPayload::from_json_text("{}");
  JSCValue* args = jsc_value_object_get_property(message, "args");
  gchar* text = nullptr;
  if (jsc_value_is_string(args))
    text = jsc_value_to_string(args);
  else if (!jsc_value_is_undefined(args))
    text = jsc_value_to_json(args, 0);
  IpcPayload payload = IpcPayload::from_json_text(text ? text : (jsc_value_is_undefined(args) ? "{}" : "null"));
  g_free(text);
  g_object_unref(args);
  return payload;
}

// ---- events to the page ----

// The view that shows the page; cleared when it goes. Main thread.
WebKitWebView* g_event_view = nullptr;

void deliver_event(const std::string& event, const std::string& payload_json) {
  WebKitWebView* view = g_event_view;
  if (!view) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !is_page_url(uri)) return;
  std::string script = "window.__quarloEvent && window.__quarloEvent(";
  json::append_json_string(script, event);
  script += ",";
  json::append_json_string(script, payload_json);
  script += ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

class PageEventSink final : public EventSink {
 public:
  void emit(std::string_view event, const std::string& payload_json) override {
    post_to_main([event = std::string(event), payload_json] { deliver_event(event, payload_json); });
  }
};

#ifdef QUARLO_TEST_HOOKS
// A test build's way to push an event through the sink from another thread,
// as the status poller does: {"shell":"test_emit","args":{"event":...,"payload":...}}.
bool test_emit(const BridgeMessage& message, const BridgeReplier& answer) {
  if (message.name != "test_emit") return false;
  auto args = json::parse_strict(message.args_json);
  if (!args || !args->is_object() || !args->contains("event") || !(*args)["event"].is_string()) {
    answer(reply_error("invalid args for test_emit"));
    return true;
  }
  std::string event = (*args)["event"].get<std::string>();
  std::string payload = json::dump(args->value("payload", json::Json()));
  std::thread([event, payload] { page_event_sink().emit(event, payload); }).detach();
  answer(reply_value("null"));
  return true;
}
#endif

std::string shell_version() {
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
}

std::string json_string(std::string_view text) {
  std::string out;
  json::append_json_string(out, text);
  return out;
}

// Runs `work` on a thread of its own and replies with its answer on the
// main thread; `what` names the work when no thread can start.
void answer_after(BridgeReplier reply, std::string_view what, std::function<BridgeReply()> work) {
  try {
    std::thread([reply, work = std::move(work)] {
      BridgeReply done = work();
      post_to_main([reply, done] { reply(done); });
    }).detach();
  } catch (const std::system_error& e) {
    reply(reply_error("could not start " + std::string(what) + ": " + e.what()));
  }
}

// The opener's verdict takes up to two seconds.
void reply_after(BridgeReplier reply, std::function<Status()> work) {
  answer_after(std::move(reply), "the opener", [work = std::move(work)] {
    Status done = work();
    return done ? reply_value("null") : reply_error(done.error());
  });
}

struct RevealCall {
  std::string path;
  BridgeReplier reply;
};

void reveal_with_opener(std::unique_ptr<RevealCall> call) {
  std::string folder = parent_path(call->path);
  reply_after(std::move(call->reply), [folder] { return open_with_default_handler(folder); });
}

// The file manager's own interface first; without one, the opener on the
// folder that holds the file.
void reveal_file(const std::string& path, BridgeReplier reply) {
  if (::access(path.c_str(), F_OK) != 0) {
    reply(reply_error("That file could not be found."));
    return;
  }
  auto call = std::make_unique<RevealCall>(RevealCall{path, std::move(reply)});
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!bus || !uri) {
    if (error) g_error_free(error);
    g_free(uri);
    if (bus) g_object_unref(bus);
    reveal_with_opener(std::move(call));
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (answer) {
          g_variant_unref(answer);
          call->reply(reply_value("null"));
          return;
        }
        g_error_free(error);
        reveal_with_opener(std::move(call));
      },
      call.release());
  g_object_unref(bus);
}

void pick(GtkWindow* parent, bool folder, const std::optional<std::string>& title, BridgeReplier reply) {
  const char* fallback = folder ? "Choose a folder" : "Choose a file";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title ? title->c_str() : fallback, parent,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      folder ? "_Select" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* pending = new BridgeReplier(std::move(reply));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<BridgeReplier> reply(static_cast<BridgeReplier*>(data));
                     std::string value = "null";
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         value = json_string(name);
                         g_free(name);
                       }
                     }
                     (*reply)(reply_value(value));
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void carry_out(BridgeState* s, const ShellCall& call, BridgeReplier reply) {
  switch (call.op) {
    case ShellOp::kAppInfo:
      reply(reply_value(app_info_json(shell_version())));
      return;
    case ShellOp::kOpenUrl:
      reply_after(std::move(reply), [url = call.target] { return open_with_default_handler(url); });
      return;
    case ShellOp::kRevealFile:
      reveal_file(call.target, std::move(reply));
      return;
    case ShellOp::kPickFile:
    case ShellOp::kPickFolder:
      pick(s->window, call.op == ShellOp::kPickFolder, call.title, std::move(reply));
      return;
    case ShellOp::kRestart:
      // The answer may not reach the page before the program ends.
      reply(reply_value("null"));
      if (GtkApplication* app = gtk_window_get_application(s->window)) request_app_restart(app);
      return;
    case ShellOp::kUpdateInstall:
      // Downloads and unpacks: never on the main thread. The page restarts
      // the program afterwards.
      answer_after(std::move(reply), "the update", [rid = call.rid, key = s->context->updater.public_key] {
        try {
          const DesktopContext context = desktop_context();
          return update_install_command(rid, pending_updates(), install_settings(context, key), context);
        } catch (...) {
          report_escaped_exception();
          return reply_error(kUpdateNotInstalled);
        }
      });
      return;
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* s = static_cast<BridgeState*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  BridgeReplier answer = replier_for(pending);
  gchar* text = jsc_value_to_json(value, 0);
  BridgeMessage message = read_bridge_message(text ? text : "");
  g_free(text);

  const char* label = gtk_widget_get_name(GTK_WIDGET(s->window));
  const char* uri = webkit_web_view_get_uri(s->view);
  const CallOrigin origin{label ? label : "", uri ? uri : ""};
  switch (message.kind) {
    case BridgeMessage::Kind::kShell: {
#ifdef QUARLO_TEST_HOOKS
      if (origin.window_label == s->context->window.label && is_page_url(origin.page_url) &&
          test_emit(message, answer))
        break;
#endif
      auto routed = route_shell_call(s->context->permissions, origin, message.name, message.args_json);
      if (auto* r = std::get_if<BridgeReply>(&routed))
        answer(*r);
      else
        carry_out(s, std::get<ShellCall>(routed), std::move(answer));
      break;
    }
    case BridgeMessage::Kind::kCommand:
      if (origin.window_label != s->context->window.label || !is_page_url(origin.page_url))
        answer(reply_error(kNotAllowed));
      else if (!dispatch_ipc_command(message.name, command_payload(value), command_replier_for(pending)))
        answer(reply_error("Command " + message.name + " not found"));
      break;
    case BridgeMessage::Kind::kUnknown:
      answer(reply_error(kNotAllowed));
      break;
  }
  return TRUE;
}

}  // namespace

EventSink& page_event_sink() {
  static PageEventSink* sink = new PageEventSink;
  return *sink;
}

void attach_page_bridge(WebKitWebView* view, GtkWindow* window, const AppContext& context) {
  // Lives as long as the view.
  auto* state = new BridgeState{window, view, &context};
  g_event_view = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&g_event_view));
  g_object_set_data_full(G_OBJECT(view), "quarlo-bridge", state,
                         [](gpointer p) { delete static_cast<BridgeState*>(p); });
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(content, "script-message-with-reply-received::quarlo", G_CALLBACK(on_message), state);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace quarlo::desktop
