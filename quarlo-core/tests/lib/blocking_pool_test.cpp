// The blocking pool grows with its load up to its cap and shrinks back when
// idle; the broadcast channel and the stop signal beside it.
#include "lib/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "lib/broadcast.h"
#include "lib/stop_signal.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, GrowsForBlockedJobsUpToItsCapAndShrinksWhenIdle) {
  BlockingPool pool({.min_threads = 1, .max_threads = 4, .keep_alive = 200ms});
  EXPECT_EQ(pool.thread_count(), 1u);
  std::latch started(4);
  std::latch release(1);
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i)
    pool.submit([&] {
      started.count_down();
      release.wait();
      ++done;
    });
  // Four run at once (the cap); without growth the latch would never open.
  started.wait();
  EXPECT_EQ(pool.thread_count(), 4u);
  release.count_down();
  ASSERT_TRUE(test::wait_until([&] { return done == 6; }));
  ASSERT_TRUE(test::wait_until([&] { return pool.thread_count() == 1; }));
  // Still serving after shrinking.
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(test::wait_until([&] { return ran.load(); }));
}

TEST(BlockingPool, AFailingJobIsSurvivedAndQueuedJobsRunBeforeItGoes) {
  std::atomic<int> done{0};
  {
    BlockingPool pool({.min_threads = 1, .max_threads = 1, .keep_alive = 1s});
    pool.submit([] { throw std::runtime_error("bug in a job"); });
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done, 50);
}

TEST(JobCounter, WaitsUntilEveryJobHasLeft) {
  BlockingPool pool;
  JobCounter jobs;
  std::atomic<int> left{0};
  for (int i = 0; i < 8; ++i) {
    jobs.enter();
    pool.submit([&] {
      std::this_thread::yield();
      ++left;
      jobs.leave();
    });
  }
  jobs.wait_idle();
  EXPECT_EQ(left, 8);
}

TEST(Broadcast, EveryReceiverSeesWhatWasSentAfterItSubscribed) {
  Broadcast<int> b(3);
  EXPECT_EQ(b.send(0), 0u);
  auto r1 = b.subscribe();
  b.send(1);
  auto r2 = b.subscribe();
  b.send(2);
  EXPECT_EQ(r1->drain().values, (std::vector<int>{1, 2}));
  EXPECT_EQ(r2->drain().values, (std::vector<int>{2}));
  for (int i = 3; i < 8; ++i) b.send(i);
  auto lagged = r1->drain();
  EXPECT_EQ(lagged.missed, 2u);
  EXPECT_EQ(lagged.values, (std::vector<int>{5, 6, 7}));
}

TEST(StopSignal, WakesWaitersAndRunsCallbacksOnce) {
  StopSignal s;
  int calls = 0;
  s.on_set([&] { ++calls; });
  EXPECT_FALSE(s.wait_for(1ms));
  std::thread t([&] { s.set(); });
  EXPECT_TRUE(s.wait_for(10s));
  t.join();
  s.set();
  EXPECT_EQ(calls, 1);
  s.on_set([&] { ++calls; });  // already set: at once
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(s.is_set());
}

}  // namespace
}  // namespace quarlo
