// What the benchmarks that start a daemon share: giving up with a message
// (a figure measured on a half-started stand would mislead), and a free
// loopback port for the daemon, and starting a daemon whose output nobody reads.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/spawn.h"
#include "session_backend/launch.h"

namespace quarlo::bench {

inline std::vector<pid_t> processes_of_home(const std::string& home);

// Stops the bench on an error. A bench that moved HOME to a temporary folder
// started its daemons, hosts and peers there: they are killed first, or they
// would outlive it (exit runs no destructor of a local).
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  const char* started_with = std::getenv("HOME");
  const auto home = env_get("HOME");
  if (home && home->rfind("/tmp/", 0) == 0 && (!started_with || *home != started_with)) {
    const auto left = processes_of_home(*home);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    if (!left.empty())
      std::fprintf(stderr, "%s: killed %zu processes it had started\n", program_invocation_short_name,
                   left.size());
  }
  std::exit(1);
}

// A port that was free on 127.0.0.1 a moment ago.
inline std::uint16_t free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("no free port");
  return ntohs(a.sin_port);
}

// `program server --port <port>` with `env` and its output discarded; nothing
// (with a line on standard error) when it cannot be started.
inline std::optional<pid_t> spawn_quiet_daemon(const std::string& program,
                                               std::map<std::string, std::string> env,
                                               std::uint16_t port) {
  SpawnOptions daemon;
  daemon.argv = {program, "server", "--port", std::to_string(port)};
  daemon.env = std::move(env);
  daemon.stdin_fd = kDevNull;
  daemon.stdout_fd = kDevNull;
  daemon.stderr_fd = kDevNull;
  auto pid = spawn_process(daemon);
  if (!pid) {
    std::fprintf(stderr, "cannot start the daemon: %s\n", pid.error().c_str());
    return std::nullopt;
  }
  return *pid;
}

// `n` idle sessions ("bench-0" ...) started at the host as the daemon
// starts them, in `home`; their ids. With an agent named, the daemon's
// session watcher follows each of them.
inline std::vector<std::string> launch_idle_sessions(const std::string& home, int n,
                                                     const std::string& agent = "") {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    SpawnRequest r;
    r.id = "bench-" + std::to_string(i);
    r.cwd = home;
    r.command = "exec sleep 86400";
    if (!agent.empty()) r.agent = agent;
    if (auto s = launch_session_host(r); !s) die("launch " + r.id + ": " + s.error().text());
    ids.push_back(r.id);
  }
  return ids;
}

// Processes whose environment has HOME set to `home`: what a bench started
// in its temporary home, the daemon's and the hosts' children included.
inline std::vector<pid_t> processes_of_home(const std::string& home) {
  std::vector<pid_t> found;
  // Each entry of environ ends with a NUL; one put before the first makes
  // every entry findable the same way.
  const std::string needle = std::string(1, '\0') + "HOME=" + home + std::string(1, '\0');
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    const std::string env = std::string(1, '\0') +
                            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (env.find(needle) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// The last sweep of a bench: kills whatever it started in `home` that is
// still running (there should be nothing), waits for the processes to go,
// and says how many there were.
inline void end_everything_in(const std::string& home, const char* bench) {
  // A host that confirmed its end still has its own exit to finish.
  for (int i = 0; i < 1000 && !processes_of_home(home).empty(); ++i) ::usleep(10000);
  auto left = processes_of_home(home);
  std::map<std::string, int> kinds;  // what was left, by program name
  for (pid_t pid : left) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    ++kinds[name];
    ::kill(pid, SIGKILL);
  }
  for (int i = 0; i < 500 && !processes_of_home(home).empty(); ++i) ::usleep(10000);
  const std::size_t still = processes_of_home(home).size();
  if (left.empty()) {
    std::printf("%s: every process it started has ended\n", bench);
  } else {
    std::string what;
    for (const auto& [name, n] : kinds) what += (what.empty() ? "" : ", ") + name + " " + std::to_string(n);
    std::printf("%s: %zu processes it started were still running and were killed (%s)%s\n", bench,
                left.size(), what.c_str(), still == 0 ? "" : "; some are still there");
  }
}

// The closing line every bench prints: that it left nothing running.
inline void report_processes_ended(const std::string& home, const std::string& started) {
  // A shell may take a moment to go after its host was told to end.
  auto left = processes_of_home(home);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    ::usleep(50000);
    left = processes_of_home(home);
  }
  if (left.empty()) {
    std::printf("processes started (%s): all ended\n", started.c_str());
    return;
  }
  std::printf("processes started (%s): %zu STILL RUNNING:", started.c_str(), left.size());
  for (pid_t p : left) std::printf(" %d", static_cast<int>(p));
  std::printf("\n");
}

}  // namespace quarlo::bench
