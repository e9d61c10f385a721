// The attention notifier: the daemon's background task that turns what the
// attention store gathered into notifications. Each pass hands on the exit
// events the store queued, notifies a prompt once when it appears (an event
// needs_input with a fresh promptId), notices a session that finished its
// work and went quiet (done), and runs the keep-awake tick. Every event is
// announced on `attention_changes` and dispatched to push and webhook.
//
// Threads: the loop runs on a thread of its own ("attention") and sleeps
// until the earliest due time a pass found, the keep-awake re-check, or a
// wake-up from the store's writers, a keep-awake setting change or the
// shutdown. Each pass runs on the blocking pool while the loop waits, so one
// at a time; it takes the store's record lock, calls the hooks only with it
// released, and applies a capture only when the record's `generation` did
// not move meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attention/attention.h"

namespace quarlo {

class AppState;

// Quiet time before a done check; least counted output of a done; shortest
// busy span of a shell; least gap between two done notices of a session.
inline constexpr std::chrono::seconds kDoneQuiet{30};
inline constexpr std::uint64_t kDoneBytes = 400;
inline constexpr std::chrono::seconds kShellDoneSpan{10};
inline constexpr std::chrono::seconds kDoneGap{600};
// More than this much output since the answer makes a notified prompt changed.
inline constexpr std::uint64_t kAnsweredSlack = 399;

enum class DoneDecision { kNotifyDone, kSuppressDone, kNothing };

// One evaluation pass (blocking): the queued events, then those of the
// records, then those of the done checks that needed a fresh screen.
std::vector<AttentionEvent> evaluate_attention(AppState& state);

// Whether a finished task is notified now, held back (a done within the
// last 600 s, unless the user engaged), or nothing happens.
DoneDecision decide_done(AttentionRecord& record, bool substantial, bool engaged, MonoTime now,
                         std::uint64_t now_ms);
// {"<id> is done", "<agent> finished and is waiting"} ("finished and
// waiting" for a shell, whose agent name is empty).
AttentionEvent build_done_event(std::string_view session_id, std::string_view agent);

// A screen's content for telling a reflow from a change: the text above the
// second-to-last rule line, or without its last 60 characters, with white
// space, box drawing and blocks (U+2500-U+259F), the ellipsis and a "#"
// right after a kept "#" left out.
std::u32string content_signature(std::string_view text);
std::u32string signature_chars(std::string_view text);
// At least 40 characters each, and each holds the last 200 of the other.
bool signatures_match(const std::u32string& a, const std::u32string& b);

// A captured screen as the notifier compares it: the comparison form with
// every line's leading white space and selection marks removed.
std::string screen_form(std::string_view captured);

// 16 lowercase hexadecimal digits of a uniformly random 64-bit number.
std::string new_prompt_id();

// Writes a "suppressed" push log line for each done notice a pass held
// back, emptying the store's list.
void log_held_back_dones(AttentionStore& store);

// Runs until `state.shutdown`; the first pass at once.
void run_attention_notifier(AppState& state);
// The notifier on its own thread; the future is ready once it has ended.
std::shared_future<void> start_attention_notifier(const std::shared_ptr<AppState>& state);

}  // namespace quarlo
