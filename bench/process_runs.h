// What the benchmarks that run a program as a process share: the program
// run many times over, one run after the other, and the median and 99th
// percentile of the times.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/spawn.h"

namespace quarlo::bench {

struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
};

// Times in milliseconds, at least one.
inline Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Each run from its start to its exit, with nothing in or out; no `env` is
// a snapshot of the overlay. A program that cannot be started ends the
// benchmark: its figures would mean nothing.
inline Figures time_runs(const std::vector<std::string>& argv, int runs,
                         const std::optional<std::map<std::string, std::string>>& env = std::nullopt) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    SpawnOptions opts;
    opts.argv = argv;
    opts.env = env;
    opts.stdin_fd = kDevNull;
    opts.stdout_fd = kDevNull;
    opts.stderr_fd = kDevNull;
    auto start = Clock::now();
    auto pid = spawn_process(opts);
    if (!pid) {
      std::fprintf(stderr, "cannot run %s: %s\n", argv[0].c_str(), pid.error().c_str());
      std::exit(1);
    }
    wait_exit_status(*pid);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return figures(std::move(ms));
}

}  // namespace quarlo::bench
