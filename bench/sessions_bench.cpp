// Memory of idle sessions: 100 sessions started through the session backend
// (each a real `quarlo session-host` running `sleep`), and the proportional
// set size (PSS, from /proc/<pid>/smaps_rollup) of each host next to that of
// dtach's master process for the same 100 sessions, measured in one run.
// dtach is optional (`apt-get install dtach`); without it only the hosts
// are measured. Goal: at most 1 MiB PSS per idle host.
//
//   build/release/bench/bench-sessions [sessions]      (default 100)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/env.h"
#include "lib/spawn.h"
#include "platform/peer_cred.h"
#include "foundation/run_dir.h"
#include "session_backend/launch.h"
#include "session_backend/size_pins.h"
#include "session_host/client.h"

using namespace quarlo;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-sessions: %s\n", what.c_str());
  std::exit(1);
}

// Pss of a process in KiB, or nothing.
std::optional<long> pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value >> unit;
      return value;
    }
    std::getline(in, unit);
  }
  return std::nullopt;
}

// The process that serves a Unix socket.
std::optional<pid_t> socket_owner(const std::string& path) {
  auto fd = unix_connect(path);
  if (!fd) return std::nullopt;
  auto pid = peer_pid(fd->get());
  if (!pid || *pid <= 0) return std::nullopt;
  return *pid;
}

struct Figures {
  long total = 0;
  long max = 0;
  std::size_t measured = 0;
};

Figures measure(const std::vector<pid_t>& pids) {
  Figures f;
  for (pid_t p : pids) {
    if (auto kib = pss_kib(p)) {
      f.total += *kib;
      f.max = std::max(f.max, *kib);
      ++f.measured;
    }
  }
  return f;
}

void print(const char* what, const Figures& f) {
  if (f.measured == 0) {
    std::printf("%-14s no process measured\n", what);
    return;
  }
  std::printf("%-14s %3zu processes  PSS mean %6.1f KiB  max %6ld KiB  total %8.1f MiB\n", what,
              f.measured, static_cast<double>(f.total) / static_cast<double>(f.measured), f.max,
              static_cast<double>(f.total) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  env_init();
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;
  char tmpl[] = "/tmp/qbs-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const std::string home = tmpl;
  env_set("HOME", home);
  env_set("QUARLO_SESSION_HOST_BIN", QUARLO_BIN);
  env_set("QUARLO_SESSION_HOST_LOG", home + "/session-host.log");

  std::vector<std::string> ids;
  std::vector<pid_t> hosts;
  for (int i = 0; i < n; ++i) {
    SpawnRequest r;
    r.id = "bench-" + std::to_string(i);
    r.cwd = home;
    r.command = "exec sleep 86400";
    if (auto s = launch_session_host(r); !s) die("launch " + r.id + ": " + s.error().text());
    ids.push_back(r.id);
    auto env = run_dir_env();
    auto sock = env ? find_session_socket(*env, r.id) : std::nullopt;
    if (auto pid = sock ? socket_owner(*sock) : std::nullopt) hosts.push_back(*pid);
  }

  std::vector<pid_t> dtachs;
  const std::string dtach_dir = home + "/dtach";
  std::filesystem::create_directories(dtach_dir);
  const bool have_dtach = find_program("dtach", env_get("PATH").value_or("")).has_value();
  if (have_dtach) {
    for (int i = 0; i < n; ++i) {
      const std::string sock = dtach_dir + "/" + std::to_string(i);
      SpawnOptions o;
      o.argv = {"dtach", "-n", sock, "-Ez", "/bin/sh", "-c", "exec sleep 86400"};
      o.stdin_fd = o.stdout_fd = o.stderr_fd = kDevNull;
      auto pid = spawn_process(o);
      if (!pid) die("dtach: " + pid.error());
      (void)wait_exit_status(*pid);  // dtach -n returns once its master runs
      if (auto owner = socket_owner(sock)) dtachs.push_back(*owner);
    }
  }

  // Let start-up work (the login-shell probe, first output) settle.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("%d idle sessions\n", n);
  const Figures host_figures = measure(hosts);
  print("session-host", host_figures);
  if (have_dtach) {
    const Figures dtach_figures = measure(dtachs);
    print("dtach", dtach_figures);
    if (host_figures.measured && dtach_figures.measured && dtach_figures.total)
      std::printf("ratio host/dtach %.2f\n",
                  static_cast<double>(host_figures.total) / static_cast<double>(dtach_figures.total));
  } else {
    std::printf("dtach             not installed; reference skipped (apt-get install dtach)\n");
  }
  std::printf("goal: at most 1024 KiB PSS per idle host\n");

  SizePins pins;
  for (const auto& id : ids) (void)kill_session(pins, id);
  for (pid_t p : dtachs) ::kill(p, SIGTERM);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
