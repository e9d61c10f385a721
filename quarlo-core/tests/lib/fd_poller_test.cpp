// The shared descriptor poller: callbacks on readable data and on the end,
// a watch that ends leaves the poller and closes with its callback, and
// exited processes are reaped without a thread of their own.
#include "lib/fd_poller.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "lib/spawn.h"
#include "lib/wakeup.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

// Only a hang reaches this.
constexpr auto kLimit = 30s;

struct Seen {
  std::mutex mu;
  std::string bytes;
  bool ended = false;
  Wakeup changed;
};

TEST(FdPoller, ReadsWhatComesAndForgetsAWatchThatEnds) {
  FdPoller poller;
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  auto seen = std::make_shared<Seen>();
  auto read_end = std::make_shared<UniqueFd>(std::move(pipe->read));
  const int fd = read_end->get();
  ASSERT_TRUE(poller.add(fd, [seen, read_end] {
    char buf[64];
    const ssize_t n = ::read(read_end->get(), buf, sizeof buf);
    std::lock_guard lock(seen->mu);
    if (n > 0) seen->bytes.append(buf, static_cast<std::size_t>(n));
    else seen->ended = true;
    seen->changed.notify();
    return n > 0;
  }));
  EXPECT_FALSE(poller.add(fd, [] { return false; }));  // one callback per descriptor
  read_end.reset();  // the callback holds it now
  ASSERT_TRUE(write_all(pipe->write.get(), "one", 3));
  ASSERT_TRUE(write_all(pipe->write.get(), "two", 3));
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  auto wait_for = [&](auto done) {
    for (;;) {
      {
        std::lock_guard lock(seen->mu);
        if (done()) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      (void)seen->changed.wait_for(100ms);
    }
  };
  EXPECT_TRUE(wait_for([&] { return seen->bytes == "onetwo"; }));
  pipe->write.reset();
  EXPECT_TRUE(wait_for([&] { return seen->ended; }));
  // Gone from the poller, and its descriptor closed with the callback.
  EXPECT_TRUE(wait_for([&] { return poller.watched() == 0 && seen.use_count() == 1; }));
}

TEST(FdPoller, ReapsAnExitedProcessWithoutAThread) {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "1000"};
  o.stdin_fd = kDevNull;
  auto pid = spawn_process(o);
  ASSERT_TRUE(pid);
  reap_when_exited(*pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // Reaped: no zombie under that id.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!(::kill(*pid, 0) != 0 && errno == ESRCH) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(::kill(*pid, 0) != 0 && errno == ESRCH);
}

}  // namespace
}  // namespace quarlo
