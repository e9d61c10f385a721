// The first-come-first-served semaphore: permits counted, waiters served in
// the order they asked, and closing it ends every wait.
#include "lib/fifo_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quarlo {
namespace {

TEST(FifoSemaphore, CountsItsPermits) {
  FifoSemaphore sem(2);
  auto a = sem.acquire();
  auto b = sem.acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(sem.available(), 0u);
  a.reset();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(FifoSemaphore, ServesWaitersInTheOrderTheyAsked) {
  // One permit: each waiter notes its turn while it holds the permit, so
  // the notes come in the order the permit was handed on.
  FifoSemaphore sem(1);
  auto held = sem.acquire();
  ASSERT_TRUE(held);

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  test::OnExit let_go([&] { held.reset(); });
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      auto p = sem.acquire();
      ASSERT_TRUE(p);
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // The next asks only once this one waits.
    ASSERT_TRUE(test::wait_until([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  let_go.now();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(FifoSemaphore, ClosingEndsEveryWaitAndEveryLaterOne) {
  FifoSemaphore sem(1);
  auto held = sem.acquire();
  std::atomic<int> refused{0};
  std::vector<std::jthread> waiters;
  test::OnExit close([&] { sem.close(); });
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (!sem.acquire()) ++refused;
    });
  ASSERT_TRUE(test::wait_until([&] { return sem.waiting() == 3; }));
  close.now();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(refused.load(), 3);
  EXPECT_FALSE(sem.acquire());
  held.reset();  // giving a permit back after the close is harmless
  EXPECT_FALSE(sem.acquire());
}

// A bounded wait gives its turn up, at the head of the line or behind it,
// and the line moves on past it; nobody waits beyond the cap.
TEST(FifoSemaphore, BoundedWaitsGiveTheirTurnUpAndTheLineMovesOn) {
  using namespace std::chrono_literals;
  FifoSemaphore sem(1);
  auto held = sem.acquire();
  ASSERT_TRUE(held);
  // At the head of the line.
  EXPECT_FALSE(sem.acquire_within(50ms, 4));
  EXPECT_EQ(sem.waiting(), 0u);

  std::mutex mu;
  std::vector<char> order;
  auto waiter = [&](char name) {
    return std::jthread([&, name] {
      auto p = sem.acquire_within(60s, 4);
      ASSERT_TRUE(p) << name;
      std::lock_guard lock(mu);
      order.push_back(name);
    });
  };
  std::jthread a, b;
  test::OnExit let_go([&] { held.reset(); });
  a = waiter('a');
  ASSERT_TRUE(test::wait_until([&] { return sem.waiting() == 1; }));
  // Behind it.
  EXPECT_FALSE(sem.acquire_within(50ms, 4));
  EXPECT_EQ(sem.waiting(), 1u);
  // Over the cap: refused at once, the line as it was.
  EXPECT_FALSE(sem.acquire_within(60s, 1));
  EXPECT_EQ(sem.waiting(), 1u);
  b = waiter('b');
  ASSERT_TRUE(test::wait_until([&] { return sem.waiting() == 2; }));
  let_go.now();
  a.join();
  b.join();
  EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 0u);
}

}  // namespace
}  // namespace quarlo
