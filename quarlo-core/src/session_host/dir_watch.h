// The run-directory watcher. The daemon finds session hosts by scanning the
// run directories for host sockets; to notice at once that a socket appeared
// or vanished, instead of at the next periodic scan, it keeps one folder event
// queue on the socket folders and one thread, "host-dir-watch", waiting on it.
// Every batch of events wakes the session watcher, which then scans again.
//
// Which folders to register (the `h` folder of each private run directory,
// else the run directory itself) is the session backend's choice; this only
// watches what it is given.
#pragma once

#include <pthread.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/fd.h"
#include "lib/result.h"
#include "platform/folder_events.h"

namespace quarlo {

// The watcher thread's stack; it holds one event buffer and little else.
inline constexpr std::size_t kDirWatchStack = 2 * 1024 * 1024;

class DirWatcher {
 public:
  using Wake = std::function<void()>;

  // Creates the event queue and starts the thread, which calls `wake` once
  // after every batch of events. When either cannot be made the watcher is
  // unavailable and never watches anything.
  explicit DirWatcher(Wake wake);
  // Stops and joins the thread. The process-wide watcher is never destroyed.
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  bool available() const { return available_; }

  enum class Registered {
    kAdded,
    kAlreadyWatched,  // the path names the folder already watched under it
    kUnavailable,     // nothing is watched; the periodic scan still runs
  };
  // Watches the folder at `path`: only a folder, a final symbolic link not
  // followed. A folder that is deleted, moved away or unmounted is forgotten,
  // so registering its path again later watches it afresh; so is one whose
  // path names another folder by the time it is registered again. The error
  // names the path and the reason; the path is then not registered.
  [[nodiscard]] Result<Registered> watch(const std::string& path);

  // The registered paths, in order.
  std::vector<std::string> watched() const;

 private:
  void run_dir_watch_loop();
  // Drops every path registered under `watch` and stops the watch.
  void forget(FolderWatch watch);
  bool watch_in_use(FolderWatch watch) const;  // under mu_
  // After lost events a folder may have gone unnoticed: start over, and let
  // the next registration of each path watch it afresh.
  void forget_all();

  Wake wake_;
  std::optional<FolderEventQueue> queue_;
  UniqueFd stop_;  // eventfd: written once when the owner goes away
  std::optional<pthread_t> thread_;
  bool available_ = false;

  mutable std::mutex mu_;
  std::map<std::string, FolderWatch> registry_;
};

// The process-wide watcher, created on the first call (once, however many
// threads ask at the same time); it wakes watcher_wakeup().
DirWatcher& dir_watcher();

}  // namespace quarlo
