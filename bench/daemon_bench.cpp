// The daemon's start and stop: the time from starting `quarlo server` to its
// listening line, and from SIGTERM to its exit, with no sessions and with
// live sessions the daemon adopts at start. Then what idle sessions cost
// the daemon: its threads and open files once its session watcher follows
// every one of a few hundred idle agent sessions. Figures are printed,
// never asserted. Goals (release build): listening within 150 ms with none
// and 400 ms with 50; exit within 300 ms of SIGTERM with 50; at most 100
// threads with 300 idle sessions. It ends every process it started (the
// sessions' hosts included) and says so.
//
//   build/release/bench/bench-daemon [sessions] [runs] [idle]   (default 50, 5, 300)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_basics.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/spawn.h"
#include "session_backend/launch.h"
#include "session_backend/size_pins.h"

using namespace quarlo;
using namespace quarlo::bench;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Run {
  double to_listening = 0;
  double to_exit = 0;
};

// One daemon: started, its standard output read up to the listening line,
// then SIGTERM and the wait for its exit.
Run start_and_stop() {
  auto pipe = make_pipe();
  if (!pipe) die("pipe: " + pipe.error());
  SpawnOptions o;
  o.argv = {QUARLO_BIN, "server", "--port", std::to_string(free_port())};
  o.stdin_fd = kDevNull;
  o.stdout_fd = pipe->write.get();
  o.stderr_fd = kDevNull;
  const auto started = Clock::now();
  auto pid = spawn_process(o);
  if (!pid) die("spawn: " + pid.error());
  pipe->write.reset();
  std::string out;
  char buf[4096];
  while (out.find(" listening on ") == std::string::npos ||
         out.find('\n', out.find(" listening on ")) == std::string::npos) {
    const ssize_t n = ::read(pipe->read.get(), buf, sizeof buf);
    if (n <= 0) die("the daemon ended before listening: " + out);
    out.append(buf, static_cast<std::size_t>(n));
  }
  Run run;
  run.to_listening = ms_between(started, Clock::now());
  const auto signalled = Clock::now();
  ::kill(*pid, SIGTERM);
  const int status = wait_exit_status(*pid);
  run.to_exit = ms_between(signalled, Clock::now());
  if (status != 0) die("the daemon ended with status " + std::to_string(status));
  return run;
}

void measure(const char* label, int runs) {
  std::vector<double> listening, exiting;
  for (int i = 0; i < runs; ++i) {
    const Run r = start_and_stop();
    listening.push_back(r.to_listening);
    exiting.push_back(r.to_exit);
  }
  std::sort(listening.begin(), listening.end());
  std::sort(exiting.begin(), exiting.end());
  std::printf("%-16s start to listening p50 %7.1f ms  max %7.1f ms   SIGTERM to exit p50 %7.1f ms  max %7.1f ms\n",
              label, listening[listening.size() / 2], listening.back(), exiting[exiting.size() / 2],
              exiting.back());
}


std::size_t count_entries(const std::string& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Children of `parent` whose command line holds `word`.
std::size_t children_running(pid_t parent, const std::string& word) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(text.c_str() + close + 2, "%c %ld", &state, &ppid) != 2 || ppid != parent ||
        state == 'Z')
      continue;
    std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (line.find(word) != std::string::npos) ++n;
  }
  return n;
}

// A daemon with `n` idle agent sessions running: once a watch child follows
// each, its threads and open files.
void idle_cost(int n) {
  SpawnOptions o;
  o.argv = {QUARLO_BIN, "server", "--port", std::to_string(free_port())};
  o.stdin_fd = o.stdout_fd = o.stderr_fd = kDevNull;
  auto pid = spawn_process(o);
  if (!pid) die("spawn: " + pid.error());
  const auto deadline = Clock::now() + std::chrono::minutes(3);
  std::size_t watched = 0;
  while ((watched = children_running(*pid, "session-host-watch")) < static_cast<std::size_t>(n) &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Settled: nothing more is being started.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::ifstream status("/proc/" + std::to_string(*pid) + "/status");
  std::string line, threads = "?";
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) threads = line.substr(8);
  const std::size_t files = count_entries("/proc/" + std::to_string(*pid) + "/fd");
  const long nthreads = std::strtol(threads.c_str(), nullptr, 10);
  std::printf("%d idle agent sessions, %zu followed by watch children: daemon threads %ld, open "
              "files %zu   (goal at most 100 threads: %s)\n",
              n, watched, nthreads, files, nthreads <= 100 ? "met" : "MISSED");
  ::kill(*pid, SIGTERM);
  (void)wait_exit_status(*pid);
}
// Ends the sessions the bench launched; a refusal is shown, and the last
// sweep ends what is left.
void end_sessions(SizePins& pins, const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (auto k = kill_session(pins, id); !k)
      std::fprintf(stderr, "bench-daemon: ending %s: %s\n", id.c_str(), k.error().text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  env_init();
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 50;
  const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  char tmpl[] = "/tmp/qbd-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const std::string home = tmpl;
  env_set("HOME", home);
  env_set("QUARLO_SESSION_HOST_BIN", QUARLO_BIN);
  env_set("QUARLO_BIND_HOST", "127.0.0.1");
  env_set("QUARLO_USAGE_REPORT", "0");
  env_set("QUARLO_NO_UPDATE_CHECK", "1");
  env_unset("PORT");

  // The first start of a fresh home does its one-time work; not counted.
  (void)start_and_stop();
  measure("no sessions", runs);

  const std::vector<std::string> ids = launch_idle_sessions(home, sessions);
  const std::string label = std::to_string(sessions) + " sessions";
  measure(label.c_str(), runs);

  SizePins pins;
  end_sessions(pins, ids);

  const int idle = argc > 3 ? std::max(1, std::atoi(argv[3])) : 300;
  const std::vector<std::string> agents = launch_idle_sessions(home, idle, "shell");
  idle_cost(idle);
  end_sessions(pins, agents);

  end_everything_in(home, "bench-daemon");
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
