#include "attention/attention.h"

#include <chrono>
#include <limits>

#include "attention/text_clean.h"
#include "auth/request_auth.h"
#include "lib/char_class.h"

namespace quarlo {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

std::int64_t system_wall_ms() {
  return duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

AttentionRecord& record_of(AttentionStore& store, std::string_view id) {
  auto it = store.records.find(id);
  if (it == store.records.end()) it = store.records.emplace(std::string(id), AttentionRecord{}).first;
  return it->second;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Appends to the tail and cuts it to its last kTailChars characters: one
// append and at most one cut per chunk.
void append_tail(AttentionRecord& r, std::string_view s) {
  std::size_t n = count_chars(s);
  if (n >= kTailChars) {
    r.tail.assign(s.substr(truncate_chars(s, n - kTailChars).size()));
    r.tail_chars = kTailChars;
    return;
  }
  r.tail += s;
  r.tail_chars += n;
  if (r.tail_chars > kTailChars) {
    r.tail.erase(0, truncate_chars(r.tail, r.tail_chars - kTailChars).size());
    r.tail_chars = kTailChars;
  }
}

// The notifier is due at `t` at the latest.
void schedule_check(AttentionStore& store, MonoTime t) {
  bool earlier;
  {
    std::lock_guard lock(store.next_check_mu);
    earlier = !store.next_check || *store.next_check > t;
    if (earlier) store.next_check = t;
  }
  if (earlier) store.wake.notify();
}

}  // namespace

std::string_view attention_kind_json(AttentionKind kind) {
  switch (kind) {
    case AttentionKind::kNeedsInput:
      return "needs_input";
    case AttentionKind::kDone:
      return "done";
    case AttentionKind::kExit:
      return "exit";
  }
  return "exit";
}

std::string_view prompt_kind_json(PromptKind kind) {
  switch (kind) {
    case PromptKind::kYesno:
      return "yesno";
    case PromptKind::kMenu:
      return "menu";
    case PromptKind::kMenuYes:
      return "menu_yes";
    case PromptKind::kMenuAllowAlways:
      return "menu_allow_always";
    case PromptKind::kText:
      return "text";
  }
  return "menu";
}

CachedDetection cached_detection(const std::optional<PromptDetection>& found) {
  if (!found) return DetectionNone{};
  return PromptSummary{found->question, found->fingerprint, found->preceding, found->kind};
}

AttentionStore::AttentionStore() : AttentionStore(AuthClocks{}) {}

AttentionStore::AttentionStore(const AuthClocks& clocks, AttentionHooks h)
    : hooks(std::move(h)),
      monotonic_(clocks.monotonic ? clocks.monotonic : MonotonicClock(std::chrono::steady_clock::now)),
      wall_ms_(clocks.wall_ms ? clocks.wall_ms : WallClockMs(system_wall_ms)) {}

std::uint64_t AttentionStore::now_ms() const {
  std::int64_t ms = wall_ms_();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t AttentionStore::wall_ms_of(MonoTime instant) const {
  std::int64_t now = wall_ms_();
  std::int64_t ago = duration_cast<milliseconds>(monotonic_() - instant).count();
  return now - ago < 0 ? 0 : static_cast<std::uint64_t>(now - ago);
}

json::OrderedJson SessionState::to_json() const {
  json::OrderedJson j;
  j["state"] = state;
  j["since"] = since;
  if (prompt_kind) j["promptKind"] = prompt_kind_json(*prompt_kind);
  if (prompt_id) j["promptId"] = *prompt_id;
  return j;
}

void attention_note_output(AttentionStore& store, std::string_view session_id) {
  std::lock_guard lock(store.records_mu);
  record_of(store, session_id).ignore_output_until = store.now() + kRedrawIgnore;
}

void attention_feed_output(AttentionStore& store, std::string_view session_id,
                           const std::optional<std::string>& agent, std::string_view text) {
  // Outside the lock: the text work is the costly part.
  const std::string s = strip_ansi(text);
  const bool letter = has_alphabetic(s);
  const bool hook = static_cast<bool>(store.hooks.capture);

  std::lock_guard lock(store.records_mu);
  const MonoTime now = store.now();
  AttentionRecord& r = record_of(store, session_id);
  if (agent && r.agent != agent) r.agent = agent;
  if (!(r.ignore_output_until && now < *r.ignore_output_until)) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    r.output_bytes = text.size() > kMax - r.output_bytes ? kMax : r.output_bytes + text.size();
    if (!text.empty() && !r.busy_since) r.busy_since = now;
  }
  if (!s.empty()) {
    const bool unchecked = std::holds_alternative<DetectionUnchecked>(r.detection);
    if (letter || !hook) {
      r.detection = DetectionUnchecked{};
      ++r.generation;
    } else if (unchecked) {
      ++r.generation;
    }
    append_tail(r, s);
  }

  bool quiet = false;
  if (!r.last_output) {
    r.last_output = now;
    if (letter || !r.last_visible_output) r.last_visible_output = now;
  } else if (letter) {
    r.last_output = now;
    r.last_visible_output = now;
  } else if (hook) {
    // A prompt on the screen is not disturbed by output without letters.
    if (std::holds_alternative<PromptSummary>(r.detection)) return;
    quiet = true;
  } else {
    if (std::holds_alternative<DetectionUnchecked>(r.detection))
      r.detection = cached_detection(detect_prompt(r.tail, kTailWindowLines));
    if (std::holds_alternative<PromptSummary>(r.detection)) return;
    quiet = true;
  }
  if (quiet) {
    r.last_output = now;
    if (!r.last_visible_output) r.last_visible_output = now;
  }
  schedule_check(store, now + kEvaluationDelay);
}

void attention_session_exited(AttentionStore& store, std::string_view session_id) {
  {
    std::lock_guard lock(store.records_mu);
    if (auto it = store.records.find(session_id); it != store.records.end())
      store.records.erase(it);
  }
  AttentionEvent e;
  e.session_id = std::string(session_id);
  e.title = e.session_id + " exited";
  e.body = "session ended";
  e.kind = AttentionKind::kExit;
  {
    std::lock_guard lock(store.events_mu);
    store.events.push_back(std::move(e));
  }
  store.wake.notify();
}

void attention_note_user_input(AttentionStore& store, std::string_view session_id) {
  bool news;
  {
    std::lock_guard lock(store.records_mu);
    auto it = store.records.find(session_id);
    if (it == store.records.end()) return;
    AttentionRecord& r = it->second;
    // Only these changes are news to the notifier; the busy start and the
    // redraw window are read at its next scheduled pass. So a typist, whose
    // every echo starts a busy span again, does not wake it per key.
    news = !r.engaged || r.prompt_notified || r.done_at_ms.has_value();
    if (store.hooks.capture && r.prompt_notified) {
      // The same prompt still on the screen stays quiet until it changes.
      if (r.prompt_fingerprint && r.prompt_preceding)
        r.answered_prompt = std::pair{*r.prompt_fingerprint, *r.prompt_preceding};
      r.counter_at_answer = r.output_bytes;
    } else {
      r.prompt_notified = false;
    }
    r.engaged = true;
    if (r.done_at_ms) {
      r.done_at_ms.reset();
      r.done_seen_ms = store.now_ms();
    }
    r.busy_since.reset();
    r.ignore_output_until.reset();
  }
  if (news) store.wake.notify();
}

bool attention_mark_seen(AttentionStore& store, std::string_view session_id) {
  std::lock_guard lock(store.records_mu);
  auto it = store.records.find(session_id);
  if (it == store.records.end() || !it->second.done_at_ms) return false;
  it->second.done_at_ms.reset();
  it->second.done_seen_ms = store.now_ms();
  return true;
}

SessionState attention_session_state(AttentionStore& store, std::string_view session_id) {
  std::lock_guard lock(store.records_mu);
  const std::uint64_t now_ms = store.now_ms();
  auto it = store.records.find(session_id);
  if (it == store.records.end()) return {"idle", now_ms, std::nullopt, std::nullopt};
  const AttentionRecord& r = it->second;
  if (r.prompt_notified && !r.counter_at_answer)
    return {"waiting", r.prompt_since_ms.value_or(now_ms), r.kind, r.prompt_id};
  if (r.output_bytes >= kBusyBytes) {
    const std::uint64_t since = r.busy_since ? store.wall_ms_of(*r.busy_since) : now_ms;
    if (r.agent && *r.agent != "shell") return {"running", since, std::nullopt, std::nullopt};
    if (r.busy_since && r.last_output &&
        std::chrono::duration_cast<std::chrono::seconds>(*r.last_output - *r.busy_since) >=
            kShellBusySpan)
      return {"running", since, std::nullopt, std::nullopt};
  }
  if (r.done_at_ms) return {"done", *r.done_at_ms, std::nullopt, std::nullopt};
  std::optional<std::uint64_t> since = r.done_seen_ms;
  if (r.last_output) {
    const std::uint64_t out = store.wall_ms_of(*r.last_output);
    if (!since || out > *since) since = out;
  }
  return {"idle", since.value_or(now_ms), std::nullopt, std::nullopt};
}

std::vector<AttentionEvent> collect_pending_prompts(AttentionStore& store) {
  std::vector<AttentionEvent> out;
  const bool hook = static_cast<bool>(store.hooks.capture);
  std::lock_guard lock(store.records_mu);
  const MonoTime now = store.now();
  for (auto& [id, r] : store.records) {
    if (!r.last_visible_output || now - *r.last_visible_output < kEvaluationDelay) continue;
    if (!hook && std::holds_alternative<DetectionUnchecked>(r.detection))
      r.detection = cached_detection(detect_prompt(r.tail, kTailWindowLines));
    const auto* prompt = std::get_if<PromptSummary>(&r.detection);
    if (!prompt) continue;
    out.push_back(AttentionEvent{id, id + " needs you", prompt->question, r.prompt_id,
                                 AttentionKind::kNeedsInput, prompt->kind});
  }
  return out;
}

}  // namespace quarlo
