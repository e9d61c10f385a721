// Push delivery and the dispatch of attention events. Every event the
// notifier produces is dispatched once: its push time is noted for the
// usage counters, then push delivery (one request to the cloud's
// /api/attention with the link token, for the device tokens that may get
// notifications) and the webhook run side by side on the blocking pool,
// neither waiting for the other. Nothing is retried but the webhook's one
// second attempt.
//
// Logs: one "push: " line on standard error and one push log line per
// delivery. Locks: the push token lock, the device store's lock, the push
// log's and the push-time register's, each taken alone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "attention/attention.h"
#include "attention/webhook.h"
#include "lib/json_record.h"

namespace quarlo {

class AppState;
class JobCounter;

// The design's timings; tests shorten them.
struct DispatchTimings {
  std::chrono::milliseconds push_timeout{10000};
  std::chrono::milliseconds webhook_timeout{5000};
  std::chrono::milliseconds webhook_retry_wait{3000};
};

// The cloud's attention route under a base address (its trailing slashes
// dropped).
std::string push_attention_url(std::string base);

// The kind as push delivery names it: "needs_input", "done", "exited".
std::string_view push_kind_label(AttentionKind kind);

// The device tokens that may receive notifications, in file order: tied to
// a device that exists, is not blocked, has not expired (an `expiresAt`
// that does not read counts as expired) and may push.
std::vector<std::string> eligible_push_tokens(AppState& state);

// The request body, keys in byte order; `promptKind` is null without one.
json::Json push_request_body(const AttentionEvent& event, const std::vector<std::string>& tokens,
                             const DispatchContext& ctx);

// Push delivery for one event (blocking: at most `timeout` on the cloud).
void deliver_push(AppState& state, const AttentionEvent& event, const DispatchContext& ctx,
                  std::chrono::milliseconds timeout);

// Dispatches one event: returns at once; push and webhook run on the
// blocking pool. `jobs`, when given, counts them until both have ended.
void dispatch_attention_event(AppState& state, AttentionEvent event,
                              const DispatchTimings& timings = {}, JobCounter* jobs = nullptr);

}  // namespace quarlo
