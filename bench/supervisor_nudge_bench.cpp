// The remote-access supervisor asked for a pass at once: the time from
// nudge() to the start of the pass it causes (the resolve step called),
// with a poll long enough that only nudges start passes. Figures printed,
// nothing asserted; the goal is well under 100 ms.
//
//   build/release/bench/bench-supervisor-nudge [nudges]   (default 500)
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_basics.h"
#include "cloud/reach_supervisor.h"
#include "lib/blocking_pool.h"
#include "lib/env.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int nudges = argc > 1 ? std::atoi(argv[1]) : 500;
  if (nudges <= 0) bench::die("the number of nudges must be positive");
  env_init();
  // The supervisor publishes its state in the data folder: a throwaway HOME.
  char tmpl[] = "/tmp/quarlo-nudge-XXXXXX";
  if (!::mkdtemp(tmpl)) bench::die("no temporary folder");
  env_set("HOME", tmpl);

  std::mutex mu;
  std::condition_variable cv;
  std::size_t passes = 0;
  Clock::time_point last_pass;

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  {
    BlockingPool pool;
    SupervisorInputs in;
    in.options.poll = std::chrono::hours(1);
    in.pool = &pool;
    in.resolve = [&]() -> RemoteTarget {
      std::lock_guard lock(mu);
      ++passes;
      last_pass = Clock::now();
      cv.notify_all();
      return TargetOff{"off"};
    };
    auto [stop_tx, stop_rx] = reach_channel();
    auto handle = remote_access_supervisor(std::move(in), std::move(stop_rx), io);
    auto wait_passes = [&](std::size_t n) {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return passes >= n; }))
        bench::die("a nudge started no pass");
    };
    wait_passes(1);
    // Let the first pass reach its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<double> ms;
    for (int i = 0; i < nudges; ++i) {
      const auto before = Clock::now();
      handle.nudge();
      wait_passes(static_cast<std::size_t>(i) + 2);
      {
        std::lock_guard lock(mu);
        ms.push_back(std::chrono::duration<double, std::milli>(last_pass - before).count());
      }
      // The pass ends in its wait before the next nudge.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop_tx.send(true);
    if (!handle.wait_for(std::chrono::seconds(30))) bench::die("the supervisor did not stop");
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
    std::printf("nudge to pass (%d nudges): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", nudges, at(0.5), at(0.99),
                ms.back());
  }
  work.reset();
  loop.join();
  std::filesystem::remove_all(tmpl);
  return 0;
}
