// Session watchers at rest: a real `quarlo server` watching many idle agent
// sessions (session hosts running `sleep`, started with an agent as the
// daemon starts them). Prints the proportional set size of each watch child
// next to a `sleep` process measured in the same run, and the daemon's CPU
// time while everything is idle, next to the session hosts' own.
//
//   build/release/bench/bench-watch [sessions [seconds]]   (default 100 sessions, 60 s)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_basics.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/spawn.h"

using namespace quarlo;
using namespace quarlo::bench;
using namespace std::chrono_literals;

namespace {

std::map<std::string, std::string> child_env(const std::string& home) {
  auto vars = env_snapshot();
  for (auto it = vars.begin(); it != vars.end();)
    it = it->first.starts_with("QUARLO_") ? vars.erase(it) : std::next(it);
  vars["HOME"] = home;
  vars["SHELL"] = "/bin/sh";
  return vars;
}

// A file of /proc, empty when the process went away meanwhile.
std::string proc_text(pid_t pid, const char* name) {
  auto r = read_file("/proc/" + std::to_string(pid) + "/" + name);
  return r && *r ? **r : std::string();
}

std::vector<std::string> argv_of(pid_t pid) {
  const std::string all = proc_text(pid, "cmdline");
  std::vector<std::string> out;
  std::stringstream ss(all);
  for (std::string w; std::getline(ss, w, '\0');) out.push_back(w);
  return out;
}

// The fields of /proc/<pid>/stat after the name (which may hold spaces):
// the state is field 3, the parent 4, utime 14 and stime 15.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string line = proc_text(pid, "stat");
  std::vector<std::string> out;
  auto close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(line.substr(close + 1));
  for (std::string w; rest >> w;) out.push_back(w);
  return out;
}

std::string stat_field(pid_t pid, std::size_t n) {
  auto f = stat_fields(pid);
  return n >= 3 && n - 3 < f.size() ? f[n - 3] : "0";
}

pid_t parent_of(pid_t pid) { return static_cast<pid_t>(std::stol(stat_field(pid, 4))); }

// utime + stime in clock ticks.
double cpu_ticks(pid_t pid) { return std::stod(stat_field(pid, 14)) + std::stod(stat_field(pid, 15)); }

double pss_kib(pid_t pid) {
  std::istringstream f(proc_text(pid, "smaps_rollup"));
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("Pss:")) return std::stod(line.substr(4));
  return 0;
}

std::vector<pid_t> processes(const std::function<bool(pid_t, const std::vector<std::string>&)>& want) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (want(pid, argv_of(pid))) out.push_back(pid);
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  env_init();
  const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
  char tmpl[] = "/tmp/qwatch-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const std::string home = tmpl;
  const auto env = child_env(home);

  std::vector<pid_t> hosts;
  for (int i = 0; i < sessions; ++i) {
    SpawnOptions so;
    so.argv = {QUARLO_BIN, "session-host", "idle-" + std::to_string(i), "--cwd", home,
               "--command", "sleep 100000", "--agent", "bench"};
    so.env = env;
    so.stdin_fd = so.stdout_fd = so.stderr_fd = kDevNull;
    so.new_session = true;
    auto pid = spawn_process(so);
    if (!pid) die("session-host: " + pid.error());
    hosts.push_back(*pid);
  }

  auto denv = env;
  denv["QUARLO_BIND_HOST"] = "127.0.0.1";
  auto daemon = spawn_quiet_daemon(QUARLO_BIN, denv, free_port());
  if (!daemon) die("quarlo server did not start");

  auto watch_children = [&] {
    return processes([&](pid_t pid, const std::vector<std::string>& a) {
      return a.size() == 3 && a[1] == "session-host-watch" && parent_of(pid) == *daemon;
    });
  };
  std::vector<pid_t> watchers;
  for (int i = 0; i < 600 && static_cast<int>(watchers.size()) < sessions; ++i) {
    std::this_thread::sleep_for(100ms);
    watchers = watch_children();
  }
  std::printf("bench-watch: %d idle agent sessions, %zu watch children\n", sessions, watchers.size());

  // Reference: a `sleep` process of the same machine.
  SpawnOptions s;
  s.argv = {"/bin/sleep", "1000"};
  s.stdin_fd = kDevNull;
  auto sleeper = spawn_process(s);
  std::this_thread::sleep_for(200ms);
  std::vector<double> pss;
  for (pid_t w : watchers) pss.push_back(pss_kib(w));
  const double sleep_pss = sleeper ? pss_kib(*sleeper) : 0;
  std::printf("watch child PSS: median %.0f KiB, max %.0f KiB (a sleep process: %.0f KiB) "
              "[goal: at most 2048 KiB each]\n",
              median(pss), pss.empty() ? 0.0 : *std::max_element(pss.begin(), pss.end()), sleep_pss);
  std::fflush(stdout);

  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double d0 = cpu_ticks(*daemon);
  double h0 = 0;
  for (pid_t h : hosts) h0 += cpu_ticks(h);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double d1 = cpu_ticks(*daemon);
  double h1 = 0;
  for (pid_t h : hosts) h1 += cpu_ticks(h);
  std::printf("daemon CPU while idle over %d s: %.2f%% of one core (the %d hosts together: %.2f%%) "
              "[goal: under 1%%]\n",
              seconds, 100.0 * (d1 - d0) / ticks / seconds, sessions,
              100.0 * (h1 - h0) / ticks / seconds);

  ::kill(*daemon, SIGTERM);
  (void)wait_exit_status(*daemon);
  if (sleeper) {
    ::kill(*sleeper, SIGKILL);
    (void)wait_exit_status(*sleeper);
  }
  // Each host leads a session of its own; its program leads another.
  for (pid_t h : hosts) {
    std::ifstream children("/proc/" + std::to_string(h) + "/task/" + std::to_string(h) + "/children");
    pid_t child = 0;
    if (children >> child; child > 0) ::kill(-child, SIGKILL);
    ::kill(-h, SIGKILL);
  }
  for (pid_t h : hosts) (void)wait_exit_status(h);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
