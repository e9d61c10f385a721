#include "session_host/watcher_wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

TEST(WatcherWakeup, KeptWhenNobodyWaitsButOnlyOnce) {
  WatcherWakeup w;
  EXPECT_FALSE(w.wait_for(0ms));
  w.notify();
  w.notify();
  w.notify();
  EXPECT_TRUE(w.wait_for(0ms));
  EXPECT_FALSE(w.wait_for(0ms));
}

TEST(WatcherWakeup, EachNotificationWakesOneWaitingTask) {
  WatcherWakeup w;
  std::atomic<int> woken{0};
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 3; ++i)
    tasks.emplace_back([&] {
      if (w.wait_for(20s)) ++woken;
    });
  ASSERT_TRUE(test::wait_until([&] { return w.waiting() == 3; }));

  w.notify();
  // One task wakes; the other two go on waiting.
  EXPECT_TRUE(test::wait_until([&] { return woken == 1 && w.waiting() == 2; }));
  // Two notifications while two wait are two wake-ups, not one kept.
  w.notify();
  w.notify();
  for (auto& t : tasks) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(w.wait_for(0ms));  // nothing left over
}

}  // namespace
}  // namespace quarlo
