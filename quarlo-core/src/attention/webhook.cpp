#include "attention/webhook.h"

#include "lib/cloud_http.h"
#include "lib/env.h"
#include "lib/stop_signal.h"
#include "lib/utf8.h"

namespace quarlo {

std::optional<std::string> webhook_url() {
  auto v = env_get("QUARLO_WEBHOOK_URL");
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  auto t = trim_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool webhook_wants_json() {
  auto v = env_get("QUARLO_WEBHOOK_FORMAT");
  if (!v || v->size() != 4) return false;
  std::string lower = *v;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "json";
}

json::Json webhook_message(const AttentionEvent& event, const DispatchContext& ctx, bool as_json) {
  if (!as_json)
    return json::Json{{"text", "\U0001F916 " + ctx.host_label + " \u00b7 " + event.title +
                                   " \u2014 " + event.body}};
  json::Json m{{"body", event.body},
               {"host", ctx.host_label},
               {"hostId", ctx.host_id},
               {"kind", attention_kind_json(event.kind)},
               {"sessionId", event.session_id},
               {"title", event.title},
               {"ts", ctx.ts}};
  if (event.prompt_id) m["promptId"] = *event.prompt_id;
  if (event.prompt_kind) m["promptKind"] = prompt_kind_json(*event.prompt_kind);
  return m;
}

bool post_webhook(const std::string& url, const json::Json& message,
                  std::chrono::milliseconds timeout) {
  // The program adds no header of its own beyond the content type.
  auto reply = cloud_post_json(url, std::nullopt, json::dump(message), timeout);
  return reply.ok();
}

void deliver_webhook(const AttentionEvent& event, const DispatchContext& ctx,
                     std::chrono::milliseconds timeout, std::chrono::milliseconds retry_wait,
                     const StopSignal& stop) {
  auto url = webhook_url();
  if (!url) return;
  const json::Json message = webhook_message(event, ctx, webhook_wants_json());
  if (post_webhook(*url, message, timeout)) return;
  if (stop.wait_for(retry_wait)) return;
  (void)post_webhook(*url, message, timeout);
}

}  // namespace quarlo
