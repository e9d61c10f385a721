// What the benchmarks that start a daemon share: giving up with a message
// (a figure measured on a half-started stand would mislead), and a free
// loopback port for the daemon, and starting a daemon whose output nobody reads.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/fd.h"
#include "lib/spawn.h"
#include "session_backend/launch.h"

namespace quarlo::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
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
// starts them, in `home`; their ids.
inline std::vector<std::string> launch_idle_sessions(const std::string& home, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    SpawnRequest r;
    r.id = "bench-" + std::to_string(i);
    r.cwd = home;
    r.command = "exec sleep 86400";
    if (auto s = launch_session_host(r); !s) die("launch " + r.id + ": " + s.error().text());
    ids.push_back(r.id);
  }
  return ids;
}

}  // namespace quarlo::bench
