#include "session_host/dir_watch.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

#include "lib/log.h"
#include "lib/thread.h"
#include "session_host/watcher_wakeup.h"

namespace quarlo {

DirWatcher::DirWatcher(Wake wake) : wake_(std::move(wake)) {
  auto queue = FolderEventQueue::create();
  if (!queue) {
    log_err("dir-watch: no folder event queue (" + errno_text(queue.error()) +
            "); sessions are found by the periodic scan only");
    return;
  }
  queue_.emplace(std::move(*queue));
  stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_) {
    log_err("dir-watch: no stop event (" + errno_text(errno) + ")");
    return;
  }
  auto thread = start_thread("host-dir-watch", kDirWatchStack, [this] { run_dir_watch_loop(); });
  if (!thread) {
    log_err("dir-watch: cannot start its thread (" + errno_text(thread.error()) + ")");
    return;
  }
  thread_ = *thread;
  available_ = true;
}

DirWatcher::~DirWatcher() {
  if (!thread_) return;
  std::uint64_t one = 1;
  (void)write_all(stop_.get(), &one, sizeof one);
  ::pthread_join(*thread_, nullptr);
}

Result<DirWatcher::Registered> DirWatcher::watch(const std::string& path) {
  if (!available_) return Registered::kUnavailable;
  std::lock_guard lock(mu_);
  // Asked again even for a registered path: the kernel answers with the
  // watch it has when the path still names the same folder, and tells
  // apart a folder made anew in place of one that was removed while
  // something still held it (its removal is reported only once released).
  auto watch = queue_->add(path);
  auto it = registry_.find(path);
  if (it != registry_.end()) {
    if (watch && *watch == it->second) return Registered::kAlreadyWatched;
    FolderWatch old = it->second;
    registry_.erase(it);
    if (!watch_in_use(old)) queue_->remove(old);
  }
  if (!watch) return fail("cannot watch " + path + ": " + errno_text(watch.error()));
  registry_.emplace(path, *watch);
  return Registered::kAdded;
}

bool DirWatcher::watch_in_use(FolderWatch watch) const {
  for (const auto& entry : registry_)
    if (entry.second == watch) return true;
  return false;
}

std::vector<std::string> DirWatcher::watched() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  for (const auto& entry : registry_) paths.push_back(entry.first);
  return paths;
}

void DirWatcher::forget(FolderWatch watch) {
  std::lock_guard lock(mu_);
  bool removed = false;
  for (auto it = registry_.begin(); it != registry_.end();) {
    if (it->second == watch) {
      it = registry_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  // A moved folder is still watched by the kernel under its new name; stop
  // that here, under the lock, so a registration racing with us never sees
  // a watch that is about to end.
  if (removed) queue_->remove(watch);
}

void DirWatcher::forget_all() {
  std::lock_guard lock(mu_);
  for (const auto& entry : registry_) queue_->remove(entry.second);
  registry_.clear();
}

void DirWatcher::run_dir_watch_loop() {
  pollfd fds[2] = {{queue_->fd(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the queue failed: nothing wakes the session watcher early any more
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    auto batch = queue_->read_batch();
    if (!batch) {
      if (batch.error() == EINTR) continue;
      return;
    }
    if (batch->empty()) continue;
    for (const auto& event : *batch) {
      if (event.watch == kLostFolderEvents)
        forget_all();
      else if (event.flags & kFolderGone)
        forget(event.watch);
    }
    // One wake-up covers the whole batch, so a burst of socket changes costs
    // one rescan.
    wake_();
  }
}

DirWatcher& dir_watcher() {
  // Never destroyed: its thread lives as long as the process.
  static DirWatcher* const watcher = new DirWatcher([] { watcher_wakeup().notify(); });
  return *watcher;
}

}  // namespace quarlo
