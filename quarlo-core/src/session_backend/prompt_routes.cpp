#include "session_backend/prompt_routes.h"

#include "attention/attention.h"
#include "attention/prompt_detail.h"
#include "auth/device_store.h"
#include "auth/request_auth.h"
#include "foundation/audit.h"
#include "lib/session_id.h"
#include "live/hub.h"
#include "server/app_state.h"
#include "server/error_reply.h"
#include "server/route_helpers.h"
#include "session_backend/native.h"
#include "session_backend/session_routes.h"
#include "session_host/client.h"
#include "usage/audit_details.h"
#include "usage/usage.h"

namespace quarlo {
namespace {

bool may_open(const AppState& state, const AuthedCaller& caller, std::string_view id) {
  return state.device_pins && device_may_open_session(*state.device_pins, caller, id);
}

ErrorReply prompt_changed_reply() {
  ErrorReply r = error_reply(409, "question changed");
  r.body["code"] = "prompt_changed";
  return r;
}

ErrorReply could_not_reply() { return bad_request_reply("could not reply (unknown session?)"); }

// Whether the named prompt is still the session's, claimed when it is. A
// check that throws counts as a change.
bool claim_prompt(AppState& state, std::string_view session, std::string_view prompt_id) {
  if (!state.attention) return false;
  try {
    return check_reply_prompt(*state.attention, session, prompt_id) == ReplyCheck::kMatched;
  } catch (const std::exception&) {
    return false;
  }
}

// Where a reply's keys go: the session's live hub while its output runs
// through one, else its host (no hub).
struct ReplyTarget {
  HubPtr hub;
};

// Nothing when the session has neither a hub nor a live host. A host that is
// gone has no pin to refuse with, so this check stands in for it.
std::optional<ReplyTarget> find_reply_target(AppState& state, std::string_view session) {
  if (state.live_sessions) {
    if (HubPtr hub = state.live_sessions->lookup_session_entry(session)) return ReplyTarget{hub};
  }
  auto alive = session_alive(session);
  if (!alive || !*alive) return std::nullopt;
  return ReplyTarget{};
}

// Through the live hub under its writer lock, so a viewer's typing never
// splits the keys; else straight to the session host.
bool deliver_keys(const ReplyTarget& target, std::string_view session, std::string_view keys) {
  if (target.hub) return static_cast<bool>(hub_write_input(*target.hub, keys));
  return static_cast<bool>(send_session_input(session, keys));
}

}  // namespace

bool is_prompt_id(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

HttpResponse session_prompt_route(AppState& state, Request& req) {
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  const std::string& id = req.param("id");
  if (!is_valid_session_id(id)) return not_found_reply();
  if (!may_open(state, caller, id)) return session_refusal_reply(state, caller, id);
  std::optional<PromptDetail> detail;
  if (state.attention) {
    try {
      detail = load_prompt_detail(*state.attention, id);
    } catch (const std::exception&) {
      detail.reset();  // answered as no prompt
    }
  }
  if (!detail) return HttpResponse::empty(204);
  return HttpResponse::json(200, prompt_detail_json(*detail));
}

HttpResponse session_reply_route(AppState& state, Request& req) {
  const auto& body = req.body_value<ReplyBody>();
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  if (caller.permissions.role == Role::kView) return error_reply(403, "role: view-only device");
  if (!may_open(state, caller, body.session)) return session_refusal_reply(state, caller, body.session);
  if (body.session.empty() || body.keys.empty()) return bad_request_reply("session and keys required");
  if (body.keys.size() > kMaxReplyKeyBytes) return bad_request_reply("keys too long");
  const auto target = find_reply_target(state, body.session);
  if (!target) return not_found_reply();
  if (body.promptId) {
    if (!is_prompt_id(*body.promptId)) return bad_request_reply("invalid promptId");
    if (!claim_prompt(state, body.session, *body.promptId)) return prompt_changed_reply();
  }
  // Attention hears of the answer before the agent can react to it, or its
  // next prompt could be taken for the one just answered.
  if (state.attention) attention_note_user_input(*state.attention, body.session);
  if (!deliver_keys(*target, body.session, body.keys)) return could_not_reply();

  record_usage_event("quick_approve_used");
  record_push_answer(body.session);
  record_audit_event(caller_actor(caller), role_name(caller.permissions.role), AuditKind::kReply,
                     body.session, describe_reply_keys(body.keys));
  return HttpResponse::json(200, json::Json{{"ok", true}});
}

}  // namespace quarlo
