#include "attention/push.h"

#include <memory>

#include "attention/push_log.h"
#include "attention/push_tokens.h"
#include "auth/device_store.h"
#include "foundation/cloud_link.h"
#include "foundation/cloud_notices.h"
#include "foundation/home.h"
#include "foundation/host.h"
#include "lib/blocking_pool.h"
#include "lib/cloud_http.h"
#include "lib/log.h"
#include "server/app_state.h"
#include "usage/push_times.h"

namespace quarlo {
namespace {

constexpr std::string_view kAttentionRoute = "/api/attention";

bool may_push(const DeviceRecord& d, std::int64_t now_ms) {
  if (d.revoked || !d.permissions.canPush) return false;
  if (!d.expiresAt) return true;
  auto ends = parse_timestamp_ms(*d.expiresAt);
  return ends && static_cast<std::int64_t>(*ends) > now_ms;
}

}  // namespace

std::string push_attention_url(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(kAttentionRoute);
}

std::string_view push_kind_label(AttentionKind kind) {
  // The cloud names an exit "exited"; the other kinds keep their names.
  return kind == AttentionKind::kExit ? "exited" : attention_kind_json(kind);
}

std::vector<std::string> eligible_push_tokens(AppState& state) {
  std::vector<PushToken> tokens;
  {
    std::lock_guard lock(push_tokens_lock());
    tokens = load_push_tokens();
  }
  const std::int64_t now_ms = state.auth.wall_ms();
  std::vector<std::string> out;
  auto table = state.auth.devices.lock();
  for (const auto& t : tokens) {
    if (!t.deviceId) continue;
    const DeviceRecord* d = find_device(*table, *t.deviceId);
    if (d && may_push(*d, now_ms)) out.push_back(t.token);
  }
  return out;
}

json::Json push_request_body(const AttentionEvent& event, const std::vector<std::string>& tokens,
                             const DispatchContext& ctx) {
  json::Json body{{"deviceTokens", tokens},
                  {"hostId", ctx.host_id},
                  {"hostLabel", ctx.host_label},
                  {"kind", push_kind_label(event.kind)},
                  {"promptKind", nullptr},
                  {"sessionId", event.session_id}};
  if (event.prompt_id) body["promptId"] = *event.prompt_id;
  if (event.prompt_kind) body["promptKind"] = prompt_kind_json(*event.prompt_kind);
  return body;
}

void deliver_push(AppState& state, const AttentionEvent& event, const DispatchContext& ctx,
                  std::chrono::milliseconds timeout) {
  const std::string_view kind = push_kind_label(event.kind);
  const std::string& session = event.session_id;
  auto link = load_cloud_link();
  if (!link) {
    log_err("push: skipped " + std::string(kind) + " for " + session +
            ": this computer is not linked to an account");
    append_push_log(kind, session, push_outcome::kNotLinked, 0, std::nullopt);
    return;
  }
  const auto tokens = eligible_push_tokens(state);
  if (tokens.empty()) {
    log_err("push: skipped " + std::string(kind) + " for " + session +
            ": no device is registered for notifications");
    append_push_log(kind, session, push_outcome::kNoDevice, 0, std::nullopt);
    return;
  }

  const std::string body = json::dump(push_request_body(event, tokens, ctx));
  auto reply = cloud_post_json(push_attention_url(link->url), std::string_view(link->token), body, timeout);
  const std::string head = "push: relay " + std::string(kind) + " for " + session + " to " +
                           std::to_string(tokens.size()) + " device(s)";
  if (!reply) {
    log_err(head + " failed: network error: " + reply.error());
    append_push_log(kind, session, push_outcome::kFailed, tokens.size(), std::nullopt);
    return;
  }

  const long status = reply->status;
  std::vector<std::string> pruned;
  if (status >= 200 && status < 300) {
    std::optional<std::uint64_t> sent;
    // A body that is not JSON is an answer without `sent` and `prune`.
    auto j = json::Json::parse(reply->body, nullptr, false);
    if (j.is_object()) {
      if (auto s = j.find("sent"); s != j.end() && s->is_number_unsigned()) sent = s->get<std::uint64_t>();
      if (auto p = j.find("prune"); p != j.end() && p->is_array() &&
                                    std::all_of(p->begin(), p->end(),
                                                [](const json::Json& t) { return t.is_string(); }))
        for (const auto& t : *p) pruned.push_back(t.get<std::string>());
    }
    log_err(head + ": HTTP " + std::to_string(status) +
            " sent=" + (sent ? std::to_string(*sent) : std::string("?")) +
            " pruned=" + std::to_string(pruned.size()));
    append_push_log(kind, session, push_outcome::kSent, tokens.size(), sent);
    clear_needs_relink();
  } else {
    log_err(head + " failed: HTTP " + std::to_string(status) + " (not delivered)");
    append_push_log(kind, session, push_outcome::kFailed, tokens.size(), std::nullopt);
    if (status == 401) mark_needs_relink("push", std::nullopt);
    if (status == 426) note_version_too_old("push");
  }
  for (const auto& t : pruned) remove_push_token(t);
}

void dispatch_attention_event(AppState& state, AttentionEvent event, const DispatchTimings& timings,
                              JobCounter* jobs) {
  auto ctx = std::make_shared<DispatchContext>(DispatchContext{host_id(), host_label(), now_iso8601()});
  if (event.kind == AttentionKind::kNeedsInput && usage_report_enabled())
    note_push_sent(event.session_id, state.now());
  // An ended session's push time would otherwise stay for the daemon's life.
  if (event.kind == AttentionKind::kExit) forget_push_sent(event.session_id);

  auto shared = std::make_shared<const AttentionEvent>(std::move(event));
  auto job = [jobs](std::function<void()> work) {
    if (jobs) jobs->enter();
    return [jobs, work = std::move(work)] {
      // Counted out even when the work throws (the pool logs and survives it).
      struct Leave {
        JobCounter* jobs;
        ~Leave() {
          if (jobs) jobs->leave();
        }
      } leave{jobs};
      work();
    };
  };
  AppState* s = &state;
  const DispatchTimings t = timings;
  state.blocking.submit(job([s, shared, ctx, t] { deliver_push(*s, *shared, *ctx, t.push_timeout); }));
  state.blocking.submit(job([s, shared, ctx, t] {
    deliver_webhook(*shared, *ctx, t.webhook_timeout, t.webhook_retry_wait, s->shutdown);
  }));
}

}  // namespace quarlo
