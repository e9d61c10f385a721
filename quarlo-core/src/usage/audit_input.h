// Typed input in the audit log: keystroke messages are not written one by
// one but summed per typist and session into one `stdin` entry per burst.
// A burst is written once it is 60 s old (by the keystroke that finds it
// so), once it has been idle for 10 s (by the retention task's tick), when
// its session ends, when its connection ends, or when the daemon stops.
//
// Threads: session socket trips on the blocking pool, the retention task,
// the statistics' end path and the shutdown path all reach the table; one
// mutex (the keystroke lock) guards it. No entry is written while it is
// held: records are taken out under the lock and written after, since the
// audit writer takes its own lock and does file work. Records still pending
// when the process dies are lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/clock.h"

namespace quarlo {

// One open burst of one typist in one session.
struct PendingInput {
  std::string role;     // of the burst's first keystroke
  std::string started;  // UTC time text of the first keystroke: the entry's `ts`
  MonoTime first;
  MonoTime last;
  std::uint64_t bytes = 0;
};

// A burst is closed by the keystroke that comes this long after its first.
inline constexpr auto kInputBurstMaxAge = std::chrono::seconds(60);
// The idle flush closes a burst whose last keystroke is more than this old.
inline constexpr auto kInputBurstIdle = std::chrono::seconds(9);
// How long the full flush waits for writes that other callers started.
inline constexpr auto kFlushWait = std::chrono::seconds(3);

class PendingInputTable {
 public:
  explicit PendingInputTable(MonotonicClock clock = {});
  PendingInputTable(const PendingInputTable&) = delete;
  PendingInputTable& operator=(const PendingInputTable&) = delete;

  // One keystroke message of `bytes` bytes at `at` (UTC time text).
  // Nothing is counted while audit is off.
  void note_input_for_audit(std::string_view actor, std::string_view role,
                            std::string_view session, std::uint64_t bytes, std::string_view at);
  // Writes the bursts of one session (every actor), of one actor (every
  // session), the idle or old ones, or all of them.
  void flush_session_input_audit(std::string_view session);
  void flush_actor_input_audit(std::string_view actor);
  void flush_idle_input_audit();
  // Also waits (at most kFlushWait) until bursts that other callers took out
  // meanwhile are written: the daemon exits right after it.
  void flush_pending_input_audit();

  std::size_t size() const;
  // A copy of the open burst, for tests.
  std::optional<PendingInput> peek(std::string_view actor, std::string_view session) const;

 private:
  struct Key {
    std::string actor;
    std::string session;
  };
  // Compares keys with views of them, so looking up an open burst builds no
  // strings.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
    static std::pair<std::string_view, std::string_view> view(const Key& k) {
      return {k.actor, k.session};
    }
    static std::pair<std::string_view, std::string_view> view(
        const std::pair<std::string_view, std::string_view>& k) {
      return k;
    }
  };
  using Taken = std::vector<std::pair<Key, PendingInput>>;
  using Map = std::map<Key, PendingInput, KeyLess>;

  // The burst of (actor, session), removed; the caller holds mu_.
  std::optional<PendingInput> take_pending_input_audit(std::string_view actor,
                                                       std::string_view session);
  // Takes the matching bursts out and counts them as being written.
  template <class Pred>
  Taken take_if(Pred pred);
  // Writes taken bursts, then counts them as written.
  void write_taken(const Taken& taken);

  MonotonicClock clock_;
  mutable std::mutex mu_;  // the keystroke lock
  Map pending_;
  // Bursts taken out and not yet written, and its waiters.
  std::size_t writing_ = 0;
  std::condition_variable written_;
};

// Writes one burst as its `stdin` entry (skipped while audit is off). Never
// call it holding the keystroke lock.
void write_input_audit_entry(std::string_view actor, std::string_view session,
                             const PendingInput& burst);

// The daemon's table, on the steady clock.
PendingInputTable& pending_input_audit();

// The same operations on the daemon's table.
void note_input_for_audit(std::string_view actor, std::string_view role, std::string_view session,
                          std::uint64_t bytes, std::string_view at);
void flush_session_input_audit(std::string_view session);
void flush_actor_input_audit(std::string_view actor);
void flush_idle_input_audit();
void flush_pending_input_audit();

}  // namespace quarlo
