#include "attention/attention_routes.h"

#include "attention/attention.h"
#include "server/app_state.h"
#include "server/route_helpers.h"

namespace quarlo {

HttpResponse admin_attention_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  json::Json list = json::Json::array();
  // Collected under the store's lock; the answer is built after it.
  const auto events = state.attention ? collect_pending_prompts(*state.attention)
                                      : std::vector<AttentionEvent>{};
  for (const auto& e : events) {
    json::Json item{{"body", e.body},
                    {"kind", attention_kind_json(e.kind)},
                    {"sessionId", e.session_id},
                    {"title", e.title}};
    if (e.prompt_id) item["promptId"] = *e.prompt_id;
    if (e.prompt_kind) item["promptKind"] = prompt_kind_json(*e.prompt_kind);
    list.push_back(std::move(item));
  }
  return HttpResponse::json(200, json::Json{{"attention", std::move(list)}});
}

}  // namespace quarlo
