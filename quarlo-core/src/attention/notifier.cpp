#include "attention/notifier.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <future>

#include "attention/keep_awake_tick.h"
#include "attention/push.h"
#include "attention/push_log.h"
#include "attention/text_clean.h"
#include "lib/digest.h"
#include "lib/fd.h"
#include "lib/log.h"
#include "lib/thread.h"
#include "lib/utf8.h"
#include "server/app_state.h"

namespace quarlo {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr std::size_t kSignatureMin = 40;
constexpr std::size_t kSignatureCompared = 200;
constexpr std::size_t kSignatureDropped = 60;
constexpr std::size_t kNotifierThreadStack = 1024 * 1024;

// The longest the loop sleeps when nothing is due: a wake-up ends it sooner.
constexpr auto kIdleSleep = std::chrono::hours(1);

// The earliest of a running candidate and `t`.
void earliest(std::optional<MonoTime>& e, MonoTime t) {
  if (!e || t < *e) e = t;
}

std::u32string chars_of(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size())
    if (auto c = utf8_decode_at(s, i)) out.push_back(*c);
  return out;
}

bool is_selection_mark(char32_t c) {
  return c == U'>' || c == U'\u203A' || c == U'\u25CB' || c == U'\u25CF' || c == U'\u25EF' ||
         c == U'\u276F';
}

// Non-overlapping occurrences of `part` from the left (none for an empty one).
std::size_t occurrences(std::string_view text, std::string_view part) {
  if (part.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// Whether the detected prompt is the one the user answered: the same
// letters above it, preceding texts of which one ends the other, and those
// letters as often in both.
bool is_answered_prompt(const PromptSummary& detected,
                        const std::pair<std::string, std::string>& answered) {
  auto first_part = [](std::string_view fp) { return fp.substr(0, fp.find('|')); };
  const std::string_view above = first_part(detected.fingerprint);
  if (above != first_part(answered.first)) return false;
  const std::string& a = answered.second;
  const std::string& d = detected.preceding;
  if (!a.ends_with(d) && !d.ends_with(a)) return false;
  return occurrences(a, above) == occurrences(d, above);
}

std::string agent_name(const AttentionRecord& r) {
  return r.agent && *r.agent != "shell" ? *r.agent : std::string();
}

struct DoneCandidate {
  std::string id;
  std::string agent;  // empty for a shell
  std::optional<MonoTime> busy_since;
  std::optional<MonoTime> last_output;
  bool substantial = false;
};

// Acts on a done decision: the event, or the session held back for the log.
void act_on(AttentionStore& store, DoneDecision d, const std::string& id, const std::string& agent,
            std::vector<AttentionEvent>& events) {
  if (d == DoneDecision::kNotifyDone) {
    events.push_back(build_done_event(id, agent));
  } else if (d == DoneDecision::kSuppressDone) {
    std::lock_guard lock(store.suppressed_mu);
    store.suppressed_done.push_back(id);
  }
}

// Step 2: a fresh screen for every record whose detection is stale and
// whose visible output has been quiet for the evaluation delay.
void capture_pass(AttentionStore& store) {
  std::vector<std::pair<std::string, std::uint64_t>> stale;
  {
    std::lock_guard lock(store.records_mu);
    const MonoTime now = store.now();
    for (const auto& [id, r] : store.records)
      if (std::holds_alternative<DetectionUnchecked>(r.detection) && r.last_visible_output &&
          now - *r.last_visible_output >= kEvaluationDelay)
        stale.emplace_back(id, r.generation);
  }
  for (const auto& [id, generation] : stale) {
    // Asks the session host: never with the record lock held.
    auto text = store.hooks.capture(id);
    std::lock_guard lock(store.records_mu);
    auto it = store.records.find(id);
    if (it == store.records.end() || it->second.generation != generation) continue;
    AttentionRecord& r = it->second;
    if (text) {
      r.screen = screen_form(*text);
      r.detection = cached_detection(detect_prompt(*text, kScreenWindowLines));
    } else {
      r.screen.reset();
      r.detection = cached_detection(detect_prompt(r.tail, kTailWindowLines));
    }
  }
}

// Step 3.8, the done check of a record that shows no prompt and is quiet.
// A candidate when the screen must be asked for first.
std::optional<DoneCandidate> done_check(AttentionStore& store, const std::string& id,
                                        AttentionRecord& r, MonoTime now,
                                        std::vector<AttentionEvent>& events) {
  const std::uint64_t count = r.output_bytes;
  const bool substantial = count >= kDoneBytes;
  r.output_bytes = 0;
  const std::optional<MonoTime> busy = std::exchange(r.busy_since, std::nullopt);
  const std::string agent = agent_name(r);
  const bool hook = static_cast<bool>(store.hooks.capture);
  if (hook && count != 0) return DoneCandidate{id, agent, busy, r.last_output, substantial};
  DoneDecision d;
  if (hook) {
    d = decide_done(r, false, false, now, store.now_ms());
  } else {
    const bool engaged = count != 0 ? std::exchange(r.engaged, false) : false;
    bool sub = substantial;
    if (agent.empty())
      sub = sub && busy && r.last_output && *r.last_output - *busy >= kShellDoneSpan;
    d = decide_done(r, sub, engaged, now, store.now_ms());
  }
  act_on(store, d, id, agent, events);
  return std::nullopt;
}

// Step 4, for each candidate: the screen, size and activity asked for
// without the lock, then the decision.
void decide_candidates(AttentionStore& store, const std::vector<DoneCandidate>& candidates,
                       std::vector<AttentionEvent>& events) {
  for (const auto& c : candidates) {
    std::optional<std::string> screen;
    if (auto text = store.hooks.capture(c.id)) screen = normalize_screen_text(*text);
    std::optional<protocol::Size> size;
    if (store.hooks.size) size = store.hooks.size(c.id);
    std::optional<LocalActivity> activity;
    if (store.hooks.activity) activity = store.hooks.activity(c.id);

    std::lock_guard lock(store.records_mu);
    auto it = store.records.find(c.id);
    if (it == store.records.end()) continue;
    AttentionRecord& r = it->second;
    const MonoTime now = store.now();
    const std::uint64_t now_ms = store.now_ms();

    bool changed;
    if (r.size && size && *r.size != *size) {
      // A resize reflows the screen: only its content counts.
      changed = !(r.done_baseline && screen &&
                  signatures_match(content_signature(*r.done_baseline), content_signature(*screen)));
    } else {
      changed = !r.done_baseline || !screen || *r.done_baseline != *screen;
    }
    r.done_baseline = screen;
    r.size = size;

    bool local = false;
    std::optional<MonoTime> local_input;
    if (activity && activity->attached) {
      local = !r.local_input_seen || activity->last_input_s > *r.local_input_seen;
      r.local_input_seen = activity->last_input_s;
      // The moment of that input on the monotonic clock.
      const std::uint64_t wall_s = now_ms / 1000;
      const std::uint64_t ago = wall_s > activity->last_input_s ? wall_s - activity->last_input_s : 0;
      local_input = now - seconds(ago);
    }
    const bool engaged = local || std::exchange(r.engaged, false);
    bool substantial = changed && c.substantial;
    if (c.agent.empty()) {
      std::optional<MonoTime> start = c.busy_since;
      if (start && local_input && *local_input > *start) start = local_input;
      substantial = substantial && c.busy_since && c.last_output &&
                    *c.last_output - *start >= kShellDoneSpan;
    }
    act_on(store, decide_done(r, substantial, engaged, now, now_ms), c.id, c.agent, events);
    if (r.done_deferred && r.done_notified_at) {
      const MonoTime due = *r.done_notified_at + kDoneGap;
      std::lock_guard check(store.next_check_mu);
      if (!store.next_check || due < *store.next_check) store.next_check = due;
    }
  }
}

}  // namespace

DoneDecision decide_done(AttentionRecord& r, bool substantial, bool engaged, MonoTime now,
                         std::uint64_t now_ms) {
  const bool recent = r.done_notified_at && now - *r.done_notified_at < kDoneGap;
  auto notify = [&] {
    r.done_deferred = false;
    r.done_notified_at = now;
    r.done_at_ms = now_ms;
    return DoneDecision::kNotifyDone;
  };
  if (substantial) {
    if (engaged || !recent) return notify();
    r.done_deferred = true;
    r.done_at_ms = now_ms;
    return DoneDecision::kSuppressDone;
  }
  if (r.done_deferred && !recent) return notify();
  return DoneDecision::kNothing;
}

AttentionEvent build_done_event(std::string_view session_id, std::string_view agent) {
  AttentionEvent e;
  e.session_id = std::string(session_id);
  e.title = e.session_id + " is done";
  e.body = agent.empty() ? std::string("finished and waiting")
                         : std::string(agent) + " finished and is waiting";
  e.kind = AttentionKind::kDone;
  return e;
}

std::u32string signature_chars(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = utf8_decode_at(text, i);
    if (!c) continue;
    if (is_unicode_space(*c) || (*c >= 0x2500 && *c <= 0x259F) || *c == 0x2026) continue;
    if (*c == U'#' && !out.empty() && out.back() == U'#') continue;
    out.push_back(*c);
  }
  return out;
}

std::u32string content_signature(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  std::vector<std::size_t> rules;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (is_rule_line(lines[i])) rules.push_back(i);
  if (rules.empty()) {
    std::u32string all = chars_of(text);
    if (all.size() <= kSignatureDropped) return {};
    all.resize(all.size() - kSignatureDropped);
    std::string kept;
    for (char32_t c : all) append_utf8(kept, c);
    return signature_chars(kept);
  }
  const std::size_t cut = rules.size() >= 2 ? rules[rules.size() - 2] : rules.back();
  std::string above;
  for (std::size_t i = 0; i < cut; ++i) {
    if (i) above += '\n';
    above += lines[i];
  }
  return signature_chars(above);
}

bool signatures_match(const std::u32string& a, const std::u32string& b) {
  if (a.size() < kSignatureMin || b.size() < kSignatureMin) return false;
  auto tail = [](const std::u32string& s) {
    return s.size() <= kSignatureCompared ? s : s.substr(s.size() - kSignatureCompared);
  };
  return a.find(tail(b)) != std::u32string::npos && b.find(tail(a)) != std::u32string::npos;
}

std::string screen_form(std::string_view captured) {
  const std::string norm = normalize_screen_text(captured);
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= norm.size()) {
    std::size_t lf = norm.find('\n', pos);
    std::string_view line = std::string_view(norm).substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t i = 0;
    while (i < line.size()) {
      std::size_t at = i;
      auto c = utf8_decode_at(line, i);
      if (!c || !(is_unicode_space(*c) || is_selection_mark(*c))) {
        i = at;
        break;
      }
    }
    if (!first) out += '\n';
    first = false;
    out += line.substr(i);
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return out;
}

std::string new_prompt_id() { return random_hex(8); }

std::vector<AttentionEvent> evaluate_attention(AppState& state) {
  std::vector<AttentionEvent> out;
  if (!state.attention) {
    keep_awake_tick(state);
    return out;
  }
  AttentionStore& store = *state.attention;
  {
    std::lock_guard lock(store.events_mu);
    out.swap(store.events);
  }
  const bool hook = static_cast<bool>(store.hooks.capture);
  if (hook) capture_pass(store);

  std::vector<AttentionEvent> found;
  std::vector<DoneCandidate> candidates;
  {
    std::lock_guard lock(store.records_mu);
    const MonoTime now = store.now();
    std::optional<MonoTime> wake;
    for (auto& [id, r] : store.records) {
      if (!r.last_visible_output) continue;
      if (now - *r.last_visible_output < kEvaluationDelay) {
        earliest(wake, *r.last_visible_output + kEvaluationDelay);
        continue;
      }
      const auto quiet = r.last_output ? now - *r.last_output : MonoTime::duration::zero();
      if (std::holds_alternative<DetectionUnchecked>(r.detection))
        r.detection = cached_detection(detect_prompt(r.tail, kTailWindowLines));
      const bool changed =
          (r.counter_at_answer && r.output_bytes > *r.counter_at_answer &&
           r.output_bytes - *r.counter_at_answer > kAnsweredSlack) ||
          r.screen != r.screen_at_prompt;
      const PromptSummary* prompt = std::get_if<PromptSummary>(&r.detection);
      bool as_none = false;     // the answered prompt, still there: as if no prompt
      bool keep_answer = false;
      if (prompt && r.answered_prompt) {
        if (!is_answered_prompt(*prompt, *r.answered_prompt)) {
          r.answered_prompt.reset();
        } else if (!r.prompt_notified || changed) {
          as_none = true;
          keep_answer = true;
        }
      }
      if (!prompt || as_none) {
        if (!keep_answer) r.answered_prompt.reset();
        r.prompt_notified = false;
        r.counter_at_answer.reset();
        r.prompt_id.reset();
        r.prompt_fingerprint.reset();
        r.prompt_preceding.reset();
        if (quiet < kDoneQuiet) {
          if (r.last_output) earliest(wake, *r.last_output + kDoneQuiet);
        } else {
          if (auto c = done_check(store, id, r, now, found)) candidates.push_back(std::move(*c));
          else if (r.done_deferred && r.done_notified_at)
            earliest(wake, *r.done_notified_at + kDoneGap);
        }
        continue;
      }
      if (changed || !r.prompt_notified) {
        // A new prompt: notified once, with a promptId of its own.
        r.counter_at_answer.reset();
        r.screen_at_prompt = r.screen;
        r.prompt_notified = true;
        r.prompt_id = new_prompt_id();
        r.prompt_fingerprint = prompt->fingerprint;
        r.prompt_preceding = prompt->preceding;
        r.prompt_since_ms = store.now_ms();
        r.kind = prompt->kind;
        found.push_back(AttentionEvent{id, id + " needs you", prompt->question, r.prompt_id,
                                       AttentionKind::kNeedsInput, prompt->kind});
      } else if (!r.counter_at_answer) {
        r.screen_at_prompt = r.screen;
      }
    }
    std::lock_guard check(store.next_check_mu);
    store.next_check = wake;
  }

  std::vector<AttentionEvent> done;
  if (hook) decide_candidates(store, candidates, done);
  keep_awake_tick(state);
  for (auto* part : {&found, &done})
    for (auto& e : *part) out.push_back(std::move(e));
  return out;
}

void log_held_back_dones(AttentionStore& store) {
  std::vector<std::string> held;
  {
    std::lock_guard lock(store.suppressed_mu);
    held.swap(store.suppressed_done);
  }
  for (const auto& id : held) append_push_log("done", id, push_outcome::kSuppressed, 0, std::nullopt);
}

void run_attention_notifier(AppState& state) {
  for (;;) {
    std::vector<AttentionEvent> events;
    // On the blocking pool beside the route handlers; this loop waits for
    // it, so passes never overlap.
    std::promise<std::vector<AttentionEvent>> evaluated;
    auto result = evaluated.get_future();
    state.blocking.submit([&state, &evaluated] {
      try {
        evaluated.set_value(evaluate_attention(state));
      } catch (...) {
        evaluated.set_exception(std::current_exception());
      }
    });
    try {
      events = result.get();
    } catch (const std::exception& e) {
      // A failed pass yields nothing; the next wake tries again.
      log_err(std::string("attention: evaluation failed: ") + e.what());
    }
    if (state.attention) log_held_back_dones(*state.attention);
    for (auto& e : events) {
      state.attention_changes.send(e.session_id);
      dispatch_attention_event(state, std::move(e));
    }

    std::optional<MonoTime> wake;
    if (state.attention) {
      std::lock_guard lock(state.attention->next_check_mu);
      wake = state.attention->next_check;
    }
    const MonoTime now = state.now();
    if (auto interval = keep_awake_recheck_interval(state)) earliest(wake, now + *interval);
    if (state.shutdown.is_set()) return;
    // The store's wake-up also carries keep-awake setting changes and the
    // shutdown (see start_attention_notifier).
    if (state.attention) {
      (void)state.attention->wake.wait_until(wake.value_or(now + kIdleSleep));
    } else {
      (void)state.shutdown.wait_for(wake ? *wake - now : MonoTime::duration(kIdleSleep));
    }
    if (state.shutdown.is_set()) return;
  }
}

std::shared_future<void> start_attention_notifier(const std::shared_ptr<AppState>& state) {
  if (state->attention) {
    std::weak_ptr<AttentionStore> store = state->attention;
    auto rouse = [store] {
      if (auto s = store.lock()) s->wake.notify();
    };
    (void)state->keep_awake_wake.on_notify(rouse);
    (void)state->shutdown.on_set(rouse);
  }
  auto t = start_awaitable_thread("attention", kNotifierThreadStack,
                                  [state] { run_attention_notifier(*state); });
  if (!t) {
    log_err("quarlo: could not start the attention notifier: " + errno_text(t.error()));
    return ready_future();
  }
  return *t;
}

}  // namespace quarlo
