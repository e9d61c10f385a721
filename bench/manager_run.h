// The full-screen manager as a user runs it: `quarlo` on a pseudo-terminal
// of 120x40 against a real daemon in a temporary HOME. Its CPU while idle
// (the 250 ms waits and the refresh every 2 s), and the time from a key on
// the terminal to the frame that shows the moved selection.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_basics.h"
#include "client/admin_client.h"
#include "lib/env.h"
#include "lib/pseudo_terminal.h"
#include "process_runs.h"

namespace quarlo::bench {

// User plus system CPU of a process so far, in clock ticks.
inline long process_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Reads the manager's terminal output until `mark` shows, or `limit`
// passes; false on the limit.
inline bool read_until(int master, std::string_view mark, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string seen;
  char buf[16384];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(mark) != std::string::npos) return true;
    // Keep only what a mark cut between two reads needs.
    if (seen.size() > mark.size()) seen.erase(0, seen.size() - mark.size());
  }
  return false;
}

inline void drain(int master) {
  char buf[16384];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && ::read(master, buf, sizeof buf) > 0) {
  }
}

inline void run_manager_bench(int idle_seconds, int presses) {
  char tmpl[] = "/tmp/qbench-manager-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  const std::uint16_t port = free_port();
  auto env = env_snapshot();
  env["HOME"] = home;
  env["QUARLO_BIND_HOST"] = "127.0.0.1";
  env["PORT"] = std::to_string(port);
  env["TERM"] = "xterm-256color";
  for (const char* gone : {"QUARLO_TOKEN", "NO_COLOR", "NO_TUI"}) env.erase(gone);
  auto daemon = spawn_quiet_daemon(QUARLO_BIN, env, port);
  if (!daemon) die("no daemon");
  for (int i = 0; i < 500 && !cli::daemon_answers(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto pty = open_pty(120, 40);
  if (!pty) die("no pseudo-terminal: " + pty.error());
  SpawnOptions opts;
  opts.argv = {QUARLO_BIN};
  opts.env = env;
  opts.controlling_tty = pty->slave.get();
  auto manager = spawn_process(opts);
  if (!manager) die("cannot start the manager: " + manager.error());
  pty->slave.reset();
  const int master = pty->master.get();
  if (!read_until(master, "Running", std::chrono::seconds(20))) die("the manager shows no running daemon");

  // Idle: the output read away so the manager never blocks on its terminal.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) drain(master);
    }
  });
  const long ticks_before = process_ticks(*manager);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const long ticks_after = process_ticks(*manager);
  stop = true;
  reader.join();
  const double idle_cpu = 100.0 * static_cast<double>(ticks_after - ticks_before) /
                          static_cast<double>(::sysconf(_SC_CLK_TCK)) / idle_seconds;

  // Presses: j and k in turn on the Dashboard's two first entries, each
  // until the selection marker is drawn again.
  std::vector<double> ms;
  for (int i = 0; i < presses; ++i) {
    drain(master);
    const char key = i % 2 ? 'k' : 'j';
    const auto start = std::chrono::steady_clock::now();
    if (::write(master, &key, 1) != 1) die("cannot type");
    if (!read_until(master, "›", std::chrono::seconds(10))) die("no frame after a key");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Figures keys = figures(ms);
  const double worst = *std::max_element(ms.begin(), ms.end());

  if (::write(master, "q", 1) != 1) die("cannot quit");
  int status = 0;
  ::waitpid(*manager, &status, 0);
  ::kill(*daemon, SIGTERM);
  ::waitpid(*daemon, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);

  std::printf("\nmanager 120x40 against a real daemon\n");
  std::printf("idle CPU over %d s: %.2f%% of a core (goal under 1%%)\n", idle_seconds, idle_cpu);
  std::printf("key to frame over %d presses: p50 %.2f ms, p99 %.2f ms (goal p99 under 30 ms while no "
              "fetch runs; the refresh every 2 s may fall on a few), max %.2f ms\n",
              presses, keys.p50_ms, keys.p99_ms, worst);
}

}  // namespace quarlo::bench
