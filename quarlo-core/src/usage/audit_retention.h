// The audit retention task: every 5 s (the first tick at once) it writes
// the keystroke bursts that went idle and a pending key-reset entry, and
// once 24 hours of running time have passed since the last prune (or the
// task's start) it removes the day files older than the retention. Day
// boundaries of the wall clock play no part: the next prune after start-up
// comes about 24 hours later.
//
// It runs on a thread of its own ("audit-retain"), one pass at a time. On
// the daemon's shutdown it writes every pending burst and ends.
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "lib/clock.h"

namespace quarlo {

class AppState;
class PendingInputTable;
class StopSignal;

// A prune is due once more than this many whole seconds have passed since
// the last one.
inline constexpr std::chrono::seconds kAuditPruneAfter{86399};

struct AuditRetentionOptions {
  std::chrono::milliseconds tick{5000};
  MonotonicClock clock;              // default: the steady clock
  PendingInputTable* input = nullptr;  // default: the daemon's table
};

// Runs until `shutdown` is set, then flushes every pending burst.
void audit_retention_loop(const StopSignal& shutdown, AuditRetentionOptions options = {});

// One pass: idle bursts, the key-reset entry, and when `due` the prune.
void audit_retention_pass(bool due, PendingInputTable& input);

// Starts the loop on its own detached thread for the daemon; a failure to
// start it is logged and leaves the daemon without it. The future is ready
// once the thread let go of the state.
std::shared_future<void> start_audit_retention(std::shared_ptr<AppState> state);

}  // namespace quarlo
