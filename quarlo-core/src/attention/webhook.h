// Webhooks: every attention event posted to an address of the user's own
// (QUARLO_WEBHOOK_URL), as one line of text or, with QUARLO_WEBHOOK_FORMAT
// "json", as a structured message. Runs in the event's dispatch beside push
// delivery and never affects it; nothing about webhooks is ever logged.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "attention/attention.h"
#include "lib/json_record.h"

namespace quarlo {

class StopSignal;

// What one dispatch reads once and shares between push and webhook.
struct DispatchContext {
  std::string host_id;
  std::string host_label;
  std::string ts;  // the dispatch's start, YYYY-MM-DDTHH:MM:SSZ
};

// The address, trimmed; nothing when unset, not UTF-8 or blank.
std::optional<std::string> webhook_url();
// "json" in any ASCII case, exactly four characters, not trimmed.
bool webhook_wants_json();

// {"text": "🤖 <host label> · <title> — <body>"}, or the JSON message
// {body, host, hostId, kind, promptId?, promptKind?, sessionId, title, ts}.
json::Json webhook_message(const AttentionEvent& event, const DispatchContext& ctx, bool as_json);

// True when any HTTP answer came back, whatever its status.
bool post_webhook(const std::string& url, const json::Json& message,
                  std::chrono::milliseconds timeout);

// Posts the event's message; when no answer came, waits `retry_wait` (cut
// short by `stop`, which then ends it) and posts once more.
void deliver_webhook(const AttentionEvent& event, const DispatchContext& ctx,
                     std::chrono::milliseconds timeout, std::chrono::milliseconds retry_wait,
                     const StopSignal& stop);

}  // namespace quarlo
