#include "attention/watch_registry.h"

#include <signal.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "lib/spawn.h"

namespace quarlo {
namespace {

constexpr auto kReaderStopWait = std::chrono::seconds(2);

struct ChildList {
  std::mutex mu;
  std::vector<std::weak_ptr<WatchChild>> children;
};

ChildList& watch_children() {
  // Never destroyed: the host's exit path may still walk it.
  static auto* const list = new ChildList;
  return *list;
}

}  // namespace

void kill_watch_child(WatchChild& child) {
  std::lock_guard lock(child.mu);
  if (child.status || child.pid <= 0) return;
  (void)::kill(child.pid, SIGKILL);
  child.status = wait_exit_status(child.pid);
}

void register_watch_child(const std::shared_ptr<WatchChild>& child) {
  auto& list = watch_children();
  std::lock_guard lock(list.mu);
  std::erase_if(list.children, [](const auto& w) { return w.expired(); });
  list.children.push_back(child);
}

void kill_registered_watch_children() {
  std::vector<std::weak_ptr<WatchChild>> taken;
  {
    auto& list = watch_children();
    std::lock_guard lock(list.mu);
    taken.swap(list.children);
  }
  for (auto& w : taken)
    if (auto child = w.lock()) kill_watch_child(*child);
}

std::size_t registered_watch_children() {
  auto& list = watch_children();
  std::lock_guard lock(list.mu);
  std::size_t n = 0;
  for (const auto& w : list.children) n += w.expired() ? 0 : 1;
  return n;
}

WatchHandle::WatchHandle(std::shared_ptr<WatchChild> child,
                         std::shared_ptr<std::atomic<bool>> finished,
                         std::shared_ptr<std::atomic<bool>> stop, MonoTime started)
    : child_(std::move(child)),
      finished_(std::move(finished)),
      stop_(std::move(stop)),
      started_(started) {}

WatchHandle::~WatchHandle() {
  // The flag first: the reader that sees its pipe end must know the daemon
  // ended it, not the session.
  stop_->store(true);
  if (child_) kill_watch_child(*child_);
  child_.reset();
}

void unwatch_session(WatchRegistry& registry, std::string_view session_id) {
  WatchHandlePtr removed;  // stopped after the lock
  std::lock_guard lock(registry.mu);
  auto it = registry.handles.find(session_id);
  if (it == registry.handles.end()) return;
  removed = std::move(it->second);
  registry.handles.erase(it);
}

void stop_all_watchers(WatchRegistry& registry) {
  std::lock_guard stopping(registry.stopping_mu);
  std::map<std::string, WatchHandlePtr, std::less<>> old;
  {
    std::lock_guard lock(registry.mu);
    old.swap(registry.handles);
  }
  old.clear();
  // The readers run on the poller; the caller tears down what they use (the
  // process itself, at shutdown), so wait until every one has let go, those
  // of handles removed earlier (a hub took over, the session went) too.
  // Killing the child ends its reader within a read, so the bound is only a
  // safety net.
  const auto give_up = std::chrono::steady_clock::now() + kReaderStopWait;
  while (registry.readers->load() > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

WatchRegistry::~WatchRegistry() { stop_all_watchers(*this); }

std::size_t count_live_watchers(WatchRegistry& registry) {
  std::lock_guard lock(registry.mu);
  std::size_t n = 0;
  for (const auto& [id, h] : registry.handles) n += h->finished() ? 0 : 1;
  return n;
}

}  // namespace quarlo
