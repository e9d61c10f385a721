#include "session_backend/launch.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "lib/env.h"
#include "lib/fd_poller.h"
#include "lib/json_record.h"
#include "lib/session_id.h"
#include "lib/spawn.h"
#include "session_host/protocol.h"
#include "foundation/run_dir.h"
#include "session_host/host_log.h"
#include "session_backend/native.h"
#include "session_backend/size_pins.h"
#include "session_host/spawn_env.h"
#include "session_host/client.h"

namespace quarlo {
namespace {

using protocol::FrameType;

// The session host's exit codes before it answers, as the log names them.
std::string_view exit_reason(int code) {
  switch (code) {
    case 1: return "failed";
    case 2: return "usage";
    case 3: return "locked";
    case 4: return "live";
    case 5: return "not_socket";
    default: return "other";
  }
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

void log_spawn(std::string_view key, std::vector<HostLogField> fields, bool ok) {
  fields.insert(fields.begin(), HostLogField{"mode", std::string("direct")});
  log_host_event(ok ? "spawn_ok" : "spawn_fail", key, fields);
}

SessionEngineError exited_early(int wait_status) {
  return SessionEngineError::refused("session host exited (" + exit_status_text(wait_status) + ")");
}

// ---- PinRefusals ----

struct PinRefusal {
  std::uint32_t pending_starts = 0;
  bool pin_failed = false;
};

struct PinRefusalRegistry {
  std::mutex mu;
  std::unordered_map<std::string, PinRefusal> entries;

  // With `mu` held: the entry goes once nothing holds it any more.
  void drop_settled_refusal(const std::string& id) {
    auto it = entries.find(id);
    if (it != entries.end() && it->second.pending_starts == 0 && !it->second.pin_failed)
      entries.erase(it);
  }
};

PinRefusalRegistry& pin_refusal_registry() {
  static PinRefusalRegistry registry;
  return registry;
}

}  // namespace

std::vector<std::string> session_host_args(const SpawnRequest& request) {
  std::vector<std::string> args = {"session-host", request.id,      "--cwd",
                                   request.cwd,    "--command",     request.command};
  if (request.agent) {
    args.emplace_back("--agent");
    args.push_back(*request.agent);
  }
  if (request.devices) {
    args.emplace_back("--devices");
    args.push_back(json::dump(json::to_json(*request.devices)));
    args.emplace_back("--deny");
    args.emplace_back("1");
  }
  return args;
}

std::string exit_status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
}

Result<void, SessionEngineError> launch_session_host(const SpawnRequest& request) {
  if (!is_valid_session_id(request.id)) return fail(SessionEngineError::unsafe_id(request.id));
  if (!session_host_available()) return fail(SessionEngineError::unavailable());
  if (request.agent && !is_id_text(*request.agent))
    return fail(SessionEngineError::unsafe_id(*request.agent));
  auto alive = session_alive(request.id);
  if (!alive) return fail(std::move(alive).error());
  if (*alive) return fail(SessionEngineError::refused("duplicate session: " + request.id));

  const std::string key = session_key(request.id);
  SpawnOptions opts;
  opts.argv = session_host_args(request);
  opts.argv.insert(opts.argv.begin(), session_host_program());
  // The host builds its child's environment itself; it only must not think
  // it runs inside a terminal multiplexer.
  auto env = env_snapshot();
  env.erase("TMUX");
  env.erase("TMUX_PANE");
  // The login-shell PATH, probed once for every host this process starts.
  env[std::string(kLoginPathVariable)] = login_shell_path().value_or("");
  // The host writes a byte here once it listens; its end closes with it.
  auto ready = make_pipe();
  if (!ready) {
    const int err = errno != 0 ? errno : EIO;
    log_spawn(key, {{"reason", std::string("launch")}}, false);
    return fail(SessionEngineError::io(IoError::from_errno(err)));
  }
  env[std::string(kHostReadyFdVariable)] = std::to_string(ready->write.get());
  opts.keep_fds = {ready->write.get()};
  opts.env = std::move(env);
  opts.stdin_fd = kDevNull;
  opts.stdout_fd = kDevNull;
  opts.stderr_fd = kDevNull;
  // Its own process session: no terminal of ours, no signal to our group
  // reaches it, and it outlives the daemon.
  opts.new_session = true;
  auto pid = spawn_process(opts);
  ready->write.reset();
  if (!pid) {
    const int err = errno != 0 ? errno : EIO;
    log_spawn(key, {{"reason", std::string("launch")}}, false);
    return fail(SessionEngineError::io(IoError{IoError::Kind::kOs, err, pid.error()}));
  }

  const auto started = std::chrono::steady_clock::now();
  bool listening = false;  // the byte came; the socket answers from now on
  for (;;) {
    if (!listening) {
      // Until the byte, the end of the pipe (the host exited) or the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            started + kLaunchDeadline - std::chrono::steady_clock::now())
                            .count();
      pollfd p{ready->read.get(), POLLIN, 0};
      if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0) {
        char byte = 0;
        ssize_t n;
        do {
          n = ::read(ready->read.get(), &byte, 1);
        } while (n < 0 && errno == EINTR);
        // A byte: it listens. The end of the pipe: it has gone (or closed
        // the pipe without a word); the checks below tell, polling as
        // before the pipe existed.
        listening = true;
        (void)n;
      }
    }
    if (auto conn = connect_session(request.id, daemon_hello())) {
      close_connection(*conn);
      log_spawn(key, {{"ms", elapsed_ms(started)}}, true);
      // Only reaps: the host's life is its own from here on.
      reap_when_exited(*pid);
      return {};
    }
    int st = 0;
    pid_t r = ::waitpid(*pid, &st, WNOHANG);
    if (r == *pid) {
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
        log_spawn(key, {{"ms", elapsed_ms(started)}, {"ended", std::uint64_t{1}}}, true);
        return {};
      }
      if (WIFSIGNALED(st)) {
        log_spawn(key, {{"reason", std::string("signal")}}, false);
      } else {
        const int code = WEXITSTATUS(st);
        log_spawn(key,
                  {{"reason", std::string(exit_reason(code))},
                   {"code", static_cast<std::int64_t>(code)}},
                  false);
      }
      return fail(exited_early(st));
    }
    if (std::chrono::steady_clock::now() - started > kLaunchDeadline) {
      ::kill(*pid, SIGKILL);
      (void)wait_exit_status(*pid);
      log_spawn(key, {{"reason", std::string("timeout")}}, false);
      return fail(SessionEngineError::refused("session host did not start"));
    }
    // No answer although the pipe spoke: a moment's wait, then once more.
    std::this_thread::sleep_for(kLaunchRetryEvery);
  }
}

namespace {

// Sends the kill and waits for the exit frame. True: confirmed.
bool request_kill(HostConnection& conn) {
  timeval tv{};
  tv.tv_sec = kKillReadTimeout.count();
  (void)::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  protocol::Kill body;
  body.grace_ms = kKillGraceMs;
  if (!write_frame(conn, protocol::encode_record_frame(FrameType::kKill, body))) return false;
  for (;;) {
    auto frame = read_frame(conn);
    if (!frame) return false;
    if (frame->type == FrameType::kExit) return true;
  }
}

Result<void, SessionEngineError> end_session(SizePins& pins, std::string_view id) {
  forget_cached_pin(id);
  auto conn = open_daemon_connection(id);
  if (!conn) return fail(std::move(conn).error());
  drop_size_pin(pins, id);
  const bool confirmed = request_kill(*conn);
  // No Bye: the host is ending, or has stopped answering this connection.
  { HostConnection closing = std::move(*conn); }
  if (confirmed) return {};
  auto alive = session_alive(id);
  if (!alive) return fail(std::move(alive).error());
  if (*alive) return fail(SessionEngineError::refused("session host did not confirm the kill"));
  return {};
}

}  // namespace

Result<void, SessionEngineError> kill_session(SizePins& pins, std::string_view id) {
  auto result = end_session(pins, id);
  if (result) clear_pin_refusal(id);
  if (is_valid_session_id(id))
    log_host_event("kill", session_key(id),
                   {{"result", std::string(result ? "confirmed" : "unconfirmed")}});
  return result;
}

std::vector<std::string> sweep_denied_sessions(SizePins& pins) {
  std::vector<std::string> ended;
  auto listing = list_native_sessions();
  // A host that did not answer may be one of them: end nothing rather than
  // guess.
  if (!listing || listing->unreachable > 0) return ended;
  std::vector<std::string> selected;
  for (const auto& s : listing->sessions) {
    auto welcome = fetch_welcome(s.id);
    if (!welcome) continue;
    auto deny = welcome->meta.find("devicesDeny");
    if (deny != welcome->meta.end() && !deny->second.is_null()) selected.push_back(s.id);
  }
  for (const auto& id : selected)
    if (kill_session(pins, id)) ended.push_back(id);
  if (!selected.empty())
    log_host_event("sweep", std::nullopt,
                   {{"killed", static_cast<std::uint64_t>(ended.size())},
                    {"failed", static_cast<std::uint64_t>(selected.size() - ended.size())}});
  return ended;
}

Result<WatcherProcess, SessionEngineError> spawn_session_watcher(std::string_view id) {
  if (!is_valid_session_id(id)) return fail(SessionEngineError::unsafe_id(std::string(id)));
  if (!session_host_available()) return fail(SessionEngineError::unavailable());
  // One socket for both directions: half the descriptors of two pipes, and
  // closing it (or the daemon's end) still ends the child.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return fail(SessionEngineError::io(IoError::from_errno(errno)));
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  SpawnOptions opts;
  opts.argv = {session_host_program(), "session-host-watch", std::string(id)};
  opts.stdin_fd = theirs.get();
  opts.stdout_fd = theirs.get();
  opts.stderr_fd = kDevNull;
  auto pid = spawn_process(opts);
  if (!pid) {
    const int err = errno != 0 ? errno : EIO;
    return fail(SessionEngineError::io(IoError{IoError::Kind::kOs, err, pid.error()}));
  }
  WatcherProcess child;
  child.pid = *pid;
  child.io = std::move(ours);
  return child;
}

bool session_refuses_all_devices(std::string_view id) {
  auto& r = pin_refusal_registry();
  std::lock_guard lock(r.mu);
  return r.entries.count(std::string(id)) != 0;
}

void clear_pin_refusal(std::string_view id) {
  auto& r = pin_refusal_registry();
  std::lock_guard lock(r.mu);
  const std::string key(id);
  auto it = r.entries.find(key);
  if (it != r.entries.end()) it->second.pin_failed = false;
  r.drop_settled_refusal(key);
}

void begin_pinned_start(std::string_view id) {
  auto& r = pin_refusal_registry();
  std::lock_guard lock(r.mu);
  ++r.entries[std::string(id)].pending_starts;
}

void end_pinned_start(std::string_view id) {
  auto& r = pin_refusal_registry();
  std::lock_guard lock(r.mu);
  const std::string key(id);
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return;
  if (it->second.pending_starts > 0) --it->second.pending_starts;
  r.drop_settled_refusal(key);
}

void mark_pin_failed(std::string_view id) {
  auto& r = pin_refusal_registry();
  std::lock_guard lock(r.mu);
  r.entries[std::string(id)].pin_failed = true;
}

}  // namespace quarlo
