// The session watchers: for every live session that runs an agent and has
// no output hub, a `session-host-watch` child follows the session's screen
// and a reader thread feeds its output to the attention store, so a waiting
// agent is noticed while nobody views it.
//
// Threads: the watcher loop runs on a thread of its own ("watch-loop") and
// scans there; session creation calls watch_new_session on the blocking
// pool; the output of every watcher is read on the shared descriptor poller
// (lib/fd_poller.h), and a watcher's end runs on a short thread of its own.
//
// Locks: the live session table, then the registry (both taken inside
// LiveSessions, live/hub.h); the attention store's locks alone. No lock is
// held while a child is spawned or a session host is asked.
//
// Bounds: one child and one descriptor per watched session; the reader
// reads 8 KiB at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attention/watch_registry.h"
#include "lib/clock.h"
#include "lib/fd.h"

namespace quarlo {

class AppState;
class AttentionStore;

inline constexpr std::size_t kWatchReadSize = 8192;
// How long a new watcher is waited for to attach before its session's
// screen is taken as the record's seed.
inline constexpr std::chrono::seconds kWatchAttachWait{3};

// The data of an "%output " line decoded: a backslash and three octal
// digits (the first 0 to 3) inside the data are that byte; every other
// byte, a lone backslash included, stays.
std::string decode_watch_data(std::string_view data);

// What one watch child's output lines do, in order.
class WatchLineReader {
 public:
  enum class Action { kNone, kWake, kEnd };
  WatchLineReader(std::string id, std::optional<std::string> agent,
                  std::shared_ptr<AttentionStore> store);
  // One line, with its "\n" when it had one: output is fed to attention
  // (a character cut between two lines waits for the second);
  // "%sessions-changed" asks for a wake-up; "%exit" ends the reader.
  Action take_line(std::string_view line);

 private:
  std::string id_;
  std::optional<std::string> agent_;
  std::shared_ptr<AttentionStore> store_;
  std::string carry_;
};

// A watcher's output taken as it comes, and its end.
class WatchOutputFollower {
 public:
  WatchOutputFollower(std::string id, std::optional<std::string> agent,
                      std::shared_ptr<AttentionStore> store, std::shared_ptr<WatchChild> child,
                      std::shared_ptr<std::atomic<bool>> finished,
                      std::shared_ptr<std::atomic<bool>> stop);
  // Bytes read, cut anywhere. False once "%exit" came: nothing more is read.
  bool take(std::string_view got);
  // After the end of the output: kills and reaps the child. A child that
  // ended on its own (not `stop`) wakes the watcher loop, and when the
  // session is gone its exit is queued for attention and recorded in the
  // statistics. `finished` is set last.
  void end();
  // The daemon ended it: its end asks no host anything.
  bool stopped() const { return stop_->load(); }

 private:
  std::string id_;
  std::shared_ptr<AttentionStore> store_;
  std::shared_ptr<WatchChild> child_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::shared_ptr<std::atomic<bool>> stop_;
  WatchLineReader reader_;
  std::string line_;
  bool ended_ = false;
};

// Reads the child's output to its end on the calling thread, then ends as
// WatchOutputFollower::end does.
void read_watch_output(std::string id, std::optional<std::string> agent,
                       std::shared_ptr<AttentionStore> store, std::shared_ptr<WatchChild> child,
                       std::shared_ptr<std::atomic<bool>> finished,
                       std::shared_ptr<std::atomic<bool>> stop, UniqueFd output);

// The same on the shared poller: returns at once; `done` runs after the
// follower's end. False (and `done` never runs) when the poller cannot take
// the descriptor; it is closed then.
bool follow_watch_output(std::shared_ptr<WatchOutputFollower> follower, UniqueFd output,
                         std::function<void()> done);

using WatchStartList = std::vector<std::pair<std::string, std::string>>;  // (id, agent)

// Starts a watcher for each entry: spawns the child, warns attention of the
// redraw, seeds the record from the current screen, starts the reader and
// hands the handle to the live session table. The ids started. Blocking.
std::vector<std::string> start_session_watchers(AppState& state, const WatchStartList& sessions);
// A session just created: its watcher, unless a hub or a watcher has it.
void watch_new_session(AppState& state, std::string_view id, std::string_view agent);
// One pass of the watcher loop; the ids started. Blocking.
std::vector<std::string> scan_session_watchers(AppState& state);

// ---- the watcher loop ----

// A scan every 30 s while a watcher runs and every 5 s while none does; a
// wake-up (a run directory changed, a watch child ended) brings a scan
// 500 ms later and a re-check 3 s after that.
inline constexpr std::chrono::seconds kWatchPollBusy{30};
inline constexpr std::chrono::seconds kWatchPollIdle{5};
inline constexpr std::chrono::milliseconds kWatchWakeDelay{500};
inline constexpr std::chrono::seconds kWatchRecheck{3};

// What the loop waits on and does, so its timing can be driven by a clock
// that a test moves.
class WatchLoopEnv {
 public:
  enum class Woken { kTimer, kWake, kShutdown };
  virtual ~WatchLoopEnv() = default;
  virtual MonoTime now() = 0;
  // The first of: the deadline, a wake-up, the shutdown.
  virtual Woken wait_until(MonoTime deadline) = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  virtual void scan() = 0;
  virtual std::size_t live_watchers() = 0;
  virtual void stop_all() = 0;
};
// Scans at once, then as above until the shutdown, which stops every watcher.
void run_watcher_loop(WatchLoopEnv& env);

// The daemon's loop on its own thread, until `state.shutdown`; the future
// is ready once the loop has stopped every watcher and ended.
std::shared_future<void> start_watcher_loop(const std::shared_ptr<AppState>& state);

}  // namespace quarlo
