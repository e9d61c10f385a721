// The session watchers' registry: one handle per watched session, each
// holding a `session-host-watch` child whose output a reader thread feeds
// to the attention store (session_backend/watch.h starts them).
//
// Threads: handles are made, removed and stopped on blocking threads (the
// watcher loop, session creation and deletion, the session socket before it
// opens a hub); the readers of all watchers run on the shared descriptor
// poller (lib/fd_poller.h).
//
// Locks: `WatchRegistry::mu` guards the map; the live session table's lock
// (live/hub.h) is taken before it, never after. A `WatchChild`'s lock and the
// `watch_children` lock are each taken alone. Stopping a handle kills and
// reaps a process and takes no registry lock: removed handles are stopped
// after the registry lock is released, unless a hub took their place.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/clock.h"

namespace quarlo {

// A watch child: its process id and, once reaped, its exit status. The
// status is set under the lock, so the id is never signalled after the
// kernel may have reused it.
struct WatchChild {
  std::mutex mu;
  pid_t pid = -1;
  std::optional<int> status;
};

// Under the child's lock: SIGKILL unless its status is known, then reap it.
// Errors are ignored; a second call does nothing.
void kill_watch_child(WatchChild& child);

// Every watch child ever started, weakly, for a host that embeds the daemon
// and must leave none behind when it exits. Dead entries are pruned as new
// ones are added.
void register_watch_child(const std::shared_ptr<WatchChild>& child);
// Kills the children the list still holds and leaves it empty.
void kill_registered_watch_children();
// Entries whose child still exists.
std::size_t registered_watch_children();

// One watched session. Releasing the last reference stops it: `stop` is
// set, the child killed and reaped and the child handle released; the
// reader then sees the end of the output and closes the daemon's end.
class WatchHandle {
 public:
  WatchHandle(std::shared_ptr<WatchChild> child,
              std::shared_ptr<std::atomic<bool>> finished, std::shared_ptr<std::atomic<bool>> stop,
              MonoTime started);
  ~WatchHandle();
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;

  // Set by the reader when it ends.
  bool finished() const { return finished_->load(); }
  MonoTime started() const { return started_; }

 private:
  std::shared_ptr<WatchChild> child_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::shared_ptr<std::atomic<bool>> stop_;
  const MonoTime started_;
};
using WatchHandlePtr = std::shared_ptr<WatchHandle>;

// At most one handle per session id.
class WatchRegistry {
 public:
  WatchRegistry() = default;
  // Stops what is left and waits for every reader, those of handles removed
  // earlier too, so none outlives the state it reports into.
  ~WatchRegistry();
  WatchRegistry(const WatchRegistry&) = delete;
  WatchRegistry& operator=(const WatchRegistry&) = delete;

  std::mutex mu;
  std::map<std::string, WatchHandlePtr, std::less<>> handles;
  // Held by stop_all_watchers for its whole run (before `mu`), so a second
  // caller returns only once every child the first took is reaped.
  std::mutex stopping_mu;
  // Reader threads still running, those of removed handles included: a
  // removed handle's reader may still be finishing its last line. Shared, so
  // a reader that ends after a bounded wait gave up counts into live memory.
  const std::shared_ptr<std::atomic<int>> readers = std::make_shared<std::atomic<int>>(0);
};

// Removes the session's handle and stops it (nothing when not watched).
void unwatch_session(WatchRegistry& registry, std::string_view session_id);
// Empties the registry, stops every handle and waits (bounded) for every
// reader the registry counts.
void stop_all_watchers(WatchRegistry& registry);
// Handles whose reader still runs.
std::size_t count_live_watchers(WatchRegistry& registry);

}  // namespace quarlo
