#include "quarlo-desktop/src/shell/test_hook.h"

#ifdef QUARLO_TEST_HOOKS

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "lib/env.h"
#include "lib/files.h"
#include "lib/json_record.h"
#include "lib/log.h"

namespace quarlo::desktop {
namespace {

struct Hook {
  std::string script;
  std::string result_path;
};

struct Run {
  std::string result_path;
  std::string url;
};

void write_result(const Run& run, bool ok, const std::string& value_or_error) {
  std::string out = "{\"url\":";
  json::append_json_string(out, run.url);
  if (ok) {
    out += ",\"ok\":true,\"value\":" + value_or_error + "}";
  } else {
    out += ",\"ok\":false,\"error\":";
    json::append_json_string(out, value_or_error);
    out += "}";
  }
  if (auto w = write_file_atomic(run.result_path, out + "\n", 0600); !w)
    log_err("test hook: " + w.error());
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const auto* hook = static_cast<const Hook*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  auto* run = new Run{hook->result_path, uri ? uri : ""};
  webkit_web_view_call_async_javascript_function(
      view, hook->script.c_str(), static_cast<gssize>(hook->script.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Run> run(static_cast<Run*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          write_result(*run, false, error ? error->message : "no result");
          if (error) g_error_free(error);
          return;
        }
        gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        write_result(*run, true, text ? text : "null");
        g_free(text);
        g_object_unref(value);
      },
      run);
}

}  // namespace

void attach_test_hook(WebKitWebView* view) {
  auto script = env_get("QUARLO_TEST_DESKTOP_SCRIPT");
  auto result = env_get_nonempty("QUARLO_TEST_DESKTOP_RESULT");
  if (!script || !result) return;
  auto* hook = new Hook{*script, *result};
  g_object_set_data_full(G_OBJECT(view), "quarlo-test-hook", hook,
                         [](gpointer p) { delete static_cast<Hook*>(p); });
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), hook);
}

}  // namespace quarlo::desktop

#else

namespace quarlo::desktop {

void attach_test_hook(WebKitWebView*) {}

}  // namespace quarlo::desktop

#endif
