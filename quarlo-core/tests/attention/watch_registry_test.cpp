// The watch registry's handles and children: killing and reaping once,
// stopping on the last release, and the process-wide list of children.
#include "attention/watch_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "lib/spawn.h"

namespace quarlo {
namespace {

// A child that would run for a long time: its process id, or a failure.
std::shared_ptr<WatchChild> long_child() {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "1000"};
  o.stdin_fd = kDevNull;
  auto pid = spawn_process(o);
  EXPECT_TRUE(pid) << (pid ? "" : pid.error());
  auto c = std::make_shared<WatchChild>();
  c->pid = pid ? *pid : -1;
  return c;
}

// Gone and reaped: no process and no zombie under that id.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct Flags {
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

WatchHandlePtr handle_for(const std::shared_ptr<WatchChild>& child, Flags& f) {
  return std::make_shared<WatchHandle>(child, f.finished, f.stop, MonoTime{});
}

TEST(WatchChild, KillReapsOnceAndNeverSignalsAgain) {
  auto c = long_child();
  ASSERT_GT(c->pid, 0);
  kill_watch_child(*c);
  EXPECT_EQ(c->status, 128 + SIGKILL);
  EXPECT_TRUE(gone(c->pid));
  kill_watch_child(*c);  // harmless
  EXPECT_EQ(c->status, 128 + SIGKILL);

  // A child that already ended on its own is only reaped.
  SpawnOptions o;
  o.argv = {"/bin/true"};
  auto pid = spawn_process(o);
  ASSERT_TRUE(pid);
  WatchChild done;
  done.pid = *pid;
  // Ended, not yet reaped.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, *pid, &info, WEXITED | WNOWAIT), 0);
  kill_watch_child(done);
  EXPECT_EQ(done.status, 0);
  EXPECT_TRUE(gone(*pid));
}

TEST(WatchHandle, ReleasingTheLastReferenceStopsTheWatcher) {
  auto c = long_child();
  Flags f;
  auto h = handle_for(c, f);
  auto copy = h;
  h.reset();
  EXPECT_FALSE(f.stop->load());  // another reference still holds it
  EXPECT_FALSE(c->status);
  copy.reset();
  EXPECT_TRUE(f.stop->load());
  EXPECT_TRUE(c->status);
  EXPECT_TRUE(gone(c->pid));
}

TEST(WatchRegistry, UnwatchAndStopAllStopTheirHandles) {
  WatchRegistry reg;
  auto c1 = long_child(), c2 = long_child(), c3 = long_child();
  Flags f1, f2, f3;
  reg.handles["a"] = handle_for(c1, f1);
  reg.handles["b"] = handle_for(c2, f2);
  reg.handles["c"] = handle_for(c3, f3);
  f3.finished->store(true);
  EXPECT_EQ(count_live_watchers(reg), 2u);

  unwatch_session(reg, "a");
  EXPECT_TRUE(f1.stop->load());
  EXPECT_TRUE(gone(c1->pid));
  EXPECT_FALSE(reg.handles.contains("a"));
  unwatch_session(reg, "nobody");
  EXPECT_EQ(reg.handles.size(), 2u);

  stop_all_watchers(reg);
  EXPECT_TRUE(reg.handles.empty());
  EXPECT_TRUE(gone(c2->pid));
  EXPECT_TRUE(gone(c3->pid));
  EXPECT_EQ(count_live_watchers(reg), 0u);
}

TEST(WatchChildren, TheListIsKilledAndEmptied) {
  kill_registered_watch_children();  // what earlier tests left
  auto c1 = long_child(), c2 = long_child();
  register_watch_child(c1);
  register_watch_child(c2);
  {
    auto dropped = long_child();
    register_watch_child(dropped);
    kill_watch_child(*dropped);
  }
  // The dropped one no longer counts and is pruned when another is added.
  EXPECT_EQ(registered_watch_children(), 2u);
  kill_registered_watch_children();
  EXPECT_EQ(registered_watch_children(), 0u);
  EXPECT_TRUE(c1->status && c2->status);
  EXPECT_TRUE(gone(c1->pid) && gone(c2->pid));
}

}  // namespace
}  // namespace quarlo
