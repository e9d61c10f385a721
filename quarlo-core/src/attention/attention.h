// The attention store: the daemon's one memory of what each session's
// terminal shows and how busy it is, and the queue of events the notifier
// turns into notifications.
//
// Writers: the output hubs' pump threads and the session watchers' reader
// threads (output and redraw warnings), the session socket and the reply
// route (the user typed or answered), the session routes and the socket (the
// user looked). Readers: the notifier, the prompt routes, the session list
// and the session socket (each session's `SessionState`).
//
// Locks: `records_mu` guards `records`; `next_check_mu`, `events_mu` and
// `suppressed_mu` each guard their own member. `records_mu` may be held while
// `next_check_mu` or `suppressed_mu` is taken, never the reverse; `events_mu`
// only after `records_mu` is released. The hooks ask a session host over its
// socket (up to 3 s): they are called only with `records_mu` free, from
// blocking threads.
//
// Bounds: a record's `tail` holds the last kTailChars characters; records
// live from a session's first output until its exit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "attention/prompt_detection.h"
#include "lib/clock.h"
#include "lib/json_record.h"
#include "lib/wakeup.h"
#include "session_host/protocol.h"

namespace quarlo {

struct AuthClocks;

// The characters of output a record keeps.
inline constexpr std::size_t kTailChars = 4000;
// Output this soon after a redraw warning is not counted as work.
inline constexpr std::chrono::milliseconds kRedrawIgnore{1500};
// The notifier looks at a session this long after its last visible output.
inline constexpr std::chrono::milliseconds kEvaluationDelay{1200};
// Counted output that makes a session busy, and the span a plain shell must
// stay busy for before it counts as running.
inline constexpr std::uint64_t kBusyBytes = 400;
inline constexpr std::chrono::seconds kShellBusySpan{10};

enum class AttentionKind { kNeedsInput, kDone, kExit };

// The texts of the kinds in JSON: "needs_input", "done", "exit"; "yesno",
// "menu", "menu_yes", "menu_allow_always", "text".
std::string_view attention_kind_json(AttentionKind kind);
std::string_view prompt_kind_json(PromptKind kind);

// A queued notification.
struct AttentionEvent {
  std::string session_id;
  std::string title;
  std::string body;
  std::optional<std::string> prompt_id;
  AttentionKind kind = AttentionKind::kNeedsInput;
  std::optional<PromptKind> prompt_kind;
  bool operator==(const AttentionEvent&) const = default;
};

// What the cached detection of a record knows: nothing yet (it must be
// computed), no prompt, or the prompt's summary.
struct DetectionUnchecked {
  bool operator==(const DetectionUnchecked&) const = default;
};
struct DetectionNone {
  bool operator==(const DetectionNone&) const = default;
};
struct PromptSummary {
  std::string question;
  std::string fingerprint;
  std::string preceding;
  PromptKind kind = PromptKind::kMenu;
  bool operator==(const PromptSummary&) const = default;
};
using CachedDetection = std::variant<DetectionUnchecked, DetectionNone, PromptSummary>;
CachedDetection cached_detection(const std::optional<PromptDetection>& found);

// One session's record. Instants are monotonic; `_ms` values are Unix
// milliseconds of the wall clock.
struct AttentionRecord {
  std::optional<std::uint64_t> counter_at_answer;
  std::optional<std::uint64_t> local_input_seen;  // Unix seconds
  std::optional<std::uint64_t> prompt_since_ms;
  std::optional<std::uint64_t> done_at_ms;
  std::optional<std::uint64_t> done_seen_ms;
  std::string tail;  // the last kTailChars characters of output, escapes removed
  std::size_t tail_chars = 0;
  std::optional<std::string> screen;
  std::optional<std::string> screen_at_prompt;
  std::optional<std::string> prompt_id;
  std::optional<std::string> prompt_fingerprint;
  std::optional<std::string> prompt_preceding;
  std::optional<std::pair<std::string, std::string>> answered_prompt;  // fingerprint, preceding
  std::optional<std::string> agent;  // "shell" is a plain shell
  std::optional<std::string> done_baseline;
  CachedDetection detection;
  std::optional<MonoTime> last_output;
  std::optional<MonoTime> last_visible_output;
  std::optional<MonoTime> busy_since;
  std::optional<MonoTime> ignore_output_until;
  std::optional<MonoTime> done_notified_at;
  std::uint64_t generation = 0;
  std::uint64_t output_bytes = 0;  // saturating
  std::optional<protocol::Size> size;
  bool prompt_notified = false;
  bool done_deferred = false;
  bool engaged = false;
  std::optional<PromptKind> kind;
};

// The local desktop and terminal clients of a session: whether one is
// attached, and the latest time one of them took input (Unix seconds).
struct LocalActivity {
  bool attached = false;
  std::uint64_t last_input_s = 0;
};

// What the store may ask of the sessions; each may block on a session host.
struct AttentionHooks {
  // The visible screen as text; nothing when the host cannot be asked.
  std::function<std::optional<std::string>(std::string_view)> capture;
  std::function<std::optional<protocol::Size>(std::string_view)> size;
  std::function<LocalActivity(std::string_view)> activity;
};

class AttentionStore {
 public:
  // System clocks where `clocks` leaves one out.
  AttentionStore();
  explicit AttentionStore(const AuthClocks& clocks, AttentionHooks hooks = {});
  AttentionStore(const AttentionStore&) = delete;
  AttentionStore& operator=(const AttentionStore&) = delete;

  MonoTime now() const { return monotonic_(); }
  // The wall clock in Unix milliseconds, 0 before 1970.
  std::uint64_t now_ms() const;
  // The wall time of an instant: now_ms minus the time since it, 0 at the least.
  std::uint64_t wall_ms_of(MonoTime instant) const;

  const AttentionHooks hooks;

  std::mutex records_mu;
  std::map<std::string, AttentionRecord, std::less<>> records;

  // Runs `fn(records)` with `records_mu` held, for callers that must decide
  // and act under one hold of the lock; `fn` must not take it again.
  template <class F>
  decltype(auto) with_records(F&& fn) {
    std::lock_guard lock(records_mu);
    return std::forward<F>(fn)(records);
  }

  std::mutex next_check_mu;
  std::optional<MonoTime> next_check;  // the earliest time the notifier should look again

  std::mutex events_mu;
  std::vector<AttentionEvent> events;  // arrival order

  std::mutex suppressed_mu;
  std::vector<std::string> suppressed_done;  // done notices held back

  // Raised by every writer that gives the notifier something to do; one
  // raise while it does not wait is kept for its next wait.
  Wakeup wake;

 private:
  MonotonicClock monotonic_;
  std::function<std::int64_t()> wall_ms_;
};

// A session's attention state as clients see it. Only a waiting state
// carries a prompt kind and id.
struct SessionState {
  std::string state;  // "waiting", "done", "running" or "idle"
  std::uint64_t since = 0;  // Unix milliseconds
  std::optional<PromptKind> prompt_kind;
  std::optional<std::string> prompt_id;
  bool operator==(const SessionState&) const = default;
  // {"state", "since", "promptKind" and "promptId" when present}, in that order.
  json::OrderedJson to_json() const;
};

// A redraw of the session's screen is about to come (a viewer attached, the
// terminal was resized, a watcher started): output of the next 1.5 s is
// not counted as work.
void attention_note_output(AttentionStore& store, std::string_view session_id);
// A chunk of the session's output, decoded from UTF-8; `agent` is the
// session's agent when known.
void attention_feed_output(AttentionStore& store, std::string_view session_id,
                           const std::optional<std::string>& agent, std::string_view text);
// The session's program ended: its record goes and an exit event is queued.
void attention_session_exited(AttentionStore& store, std::string_view session_id);
// The user typed into the session or answered its prompt.
void attention_note_user_input(AttentionStore& store, std::string_view session_id);
// The user looked at the session; true when that cleared a done state.
bool attention_mark_seen(AttentionStore& store, std::string_view session_id);
// The session's state now; a session without a record is idle since now.
SessionState attention_session_state(AttentionStore& store, std::string_view session_id);
// The prompts on screen now, one needs_input event each as the notifier
// describes it (its promptId only once notified), in the map's order. Only
// records whose visible output is at least 1.2 s old; with a capture hook
// only cached detections count, without one a stale cache is filled.
std::vector<AttentionEvent> collect_pending_prompts(AttentionStore& store);

}  // namespace quarlo
