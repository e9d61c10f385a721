// Start-up of a session host: the command line, the lock that allows one
// host per session, the socket, the pseudo-terminal and the child, then the
// worker threads and the accept loop.
#include "session_host/host.h"

#include <malloc.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "foundation/home.h"
#include "lib/env.h"
#include "lib/log.h"
#include "lib/numbers.h"
#include "lib/session_id.h"
#include "lib/spawn.h"
#include "lib/pseudo_terminal.h"
#include "foundation/run_dir.h"
#include "session_host/spawn_env.h"
#include "session_host/client.h"
#include "session_host/meta.h"
#include "session_host/tools.h"

namespace quarlo::session_host {
namespace {

constexpr std::string_view kPrefix = "session-host: ";

struct OptionSlot {
  std::string_view name;
  std::optional<std::string> value;
};

// "+120" and "120" parse; anything else, or a value beyond 16 bits, does not.
std::optional<std::uint16_t> parse_dimension(std::string_view v) {
  return parse_unsigned<std::uint16_t>(v);
}

int say(int code, std::string_view text) {
  log_err(std::string(kPrefix) + std::string(text));
  return code;
}

// Before any thread runs, a failure can simply return; the socket file is
// ours from its bind on and goes with every later failure.
struct SocketFileGuard {
  std::string path;
  bool armed = false;
  ~SocketFileGuard() {
    if (armed) ::unlink(path.c_str());
  }
};

// What a socket path holds before we bind: free, a live host, or junk.
enum class SocketProbe { kFree, kLiveHost, kNotSocket };

SocketProbe probe_socket_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SocketProbe::kFree;
  if (!S_ISSOCK(st.st_mode)) return SocketProbe::kNotSocket;
  auto fd = unix_connect(path);
  if (fd) return SocketProbe::kLiveHost;
  if (fd.error().kind == IoError::Kind::kOs && fd.error().os_errno == ECONNREFUSED) {
    // Nobody listens: a host died without its clean-up.
    ::unlink(path.c_str());
    return SocketProbe::kFree;
  }
  return SocketProbe::kLiveHost;
}

bool start_thread(const char* name, std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    log_err(std::string(kPrefix) + "cannot start the " + name + " thread");
    return false;
  }
}

// The launcher's pipe (see kHostReadyFdVariable), made close-on-exec at
// once so that the child never holds it: its end must tell the launcher
// that this host is gone.
UniqueFd take_ready_pipe() {
  auto text = env_get(kHostReadyFdVariable);
  if (!text) return UniqueFd();
  env_unset(kHostReadyFdVariable);
  auto fd = parse_unsigned<unsigned>(*text);
  if (!fd || *fd <= STDERR_FILENO || *fd > 1u << 20) return UniqueFd();
  const int n = static_cast<int>(*fd);
  if (::fcntl(n, F_SETFD, FD_CLOEXEC) != 0) return UniqueFd();
  return UniqueFd(n);
}

int run_host(const std::vector<std::string>& words) {
  UniqueFd ready = take_ready_pipe();
  auto args = parse_host_args(words);
  if (!args) return say(args.error().code, args.error().message);

  auto env = run_dir_env();
  if (!env) return say(2, "no HOME");
  auto run_dir = prepare_run_dir(*env, args->id);
  if (!run_dir) return say(1, run_dir.error());
  const std::string socket_path = session_socket_path(*run_dir, args->id);
  const std::string lock_path = host_lock_path(socket_path);

  // Held for the life of the process: one host per session.
  UniqueFd lock_fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_fd) return say(1, "lock: " + errno_text(errno));
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return say(3, "another host owns this session");
    return say(1, "lock: " + errno_text(errno));
  }

  switch (probe_socket_path(socket_path)) {
    case SocketProbe::kFree:
      break;
    case SocketProbe::kLiveHost:
      return 4;
    case SocketProbe::kNotSocket:
      return say(5, "refusing to replace a non-socket");
  }

  auto listener = bind_host_socket(socket_path);
  if (!listener) return say(1, "bind: " + listener.error());
  SocketFileGuard socket_guard{socket_path, true};
  const std::uint64_t inode = socket_file_inode(socket_path);

  auto pty = open_pty(args->size.cols, args->size.rows);
  if (!pty) return say(1, "openpty: " + pty.error());

  // The child's environment is built whole here; nothing it inherits from
  // us reaches it otherwise.
  auto child_env = native_session_env();
  child_env.erase("TMUX");
  child_env.erase("TMUX_PANE");
  child_env["TERM"] = "xterm-256color";
  child_env["COLORTERM"] = "truecolor";
  child_env["QUARLO_NATIVE_SESSION"] = args->id;

  SpawnOptions spawn;
  spawn.argv = {"/bin/sh", "-c", args->command};
  spawn.env = std::move(child_env);
  spawn.cwd = args->cwd;
  spawn.controlling_tty = pty->slave.get();
  auto child = spawn_process(spawn);
  if (!child) return say(1, "spawn: " + child.error());

  pty->slave.reset();
  rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);

  UniqueFd reader(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 0));
  UniqueFd writer(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader || !writer) return say(1, "pty streams");
  // Non-blocking (the three share one open file): input can then be tried
  // at once by the thread that brings it; the reader and writer wait in poll.
  if (::fcntl(writer.get(), F_SETFL, ::fcntl(writer.get(), F_GETFL) | O_NONBLOCK) != 0)
    return say(1, "pty streams");

  auto state = std::make_shared<HostState>();
  state->id = args->id;
  state->command = args->command;
  state->cwd = args->cwd;
  state->socket_path = socket_path;
  state->lock_path = lock_path;
  state->session_key = socket_path.substr(socket_path.size() - 17, 12);
  state->agent = args->agent;
  state->created_at = static_cast<std::uint64_t>(unix_seconds_now());
  state->child_pid = static_cast<std::uint32_t>(*child);
  state->master = std::move(pty->master);
  state->input_fd = writer.get();
  state->socket_inode = inode;

  auto& in = state->in;
  in.meta["root"] = args->cwd;
  if (args->agent) in.meta["agent"] = *args->agent;
  if (args->devices) in.meta["devices"] = *args->devices;
  if (args->deny) in.meta["devicesDeny"] = true;
  in.meta["createdAt"] = state->created_at;
  in.meta["hostPid"] = static_cast<std::uint32_t>(::getpid());
  in.emu = std::make_unique<emu::Emulator>(args->size.cols, args->size.rows);
  in.size = args->size;
  in.burst_start = in.last_output = Clock::now();

  // The lock descriptor stays open (and the lock held) until the process ends.
  (void)lock_fd.release();

  // From here on threads share the state; failures end the process at once.
  socket_guard.armed = false;
  auto give_up = [&] {
    ::unlink(socket_path.c_str());
    end_host_process(1);
  };
  if (!start_thread("pty_writer", [state, w = std::make_shared<UniqueFd>(std::move(writer))] {
        run_pty_writer(state, std::move(*w));
      }))
    give_up();
  if (!start_thread("pty_reader", [state, r = std::make_shared<UniqueFd>(std::move(reader))] {
        run_pty_reader(state, std::move(*r));
      }))
    give_up();
  if (!start_thread("child_waiter", [state] { run_child_waiter(state); })) give_up();
  if (!start_thread("flusher", [state] { run_flusher(state); })) give_up();

  // Listening, and every thread runs: the launcher may connect now.
  if (ready) {
    const char byte = 1;
    (void)write_all(ready.get(), &byte, 1);
    ready.reset();
  }
  host_accept_loop(state, std::move(*listener));
}

}  // namespace

Result<HostArgs, ArgError> parse_host_args(const std::vector<std::string>& words) {
  if (words.empty()) return fail(ArgError{2, "missing id"});
  HostArgs out;
  out.id = words[0];
  if (words.size() == 1) return fail(ArgError{2, "missing --cwd"});

  OptionSlot slots[] = {{"--cwd", {}},  {"--command", {}}, {"--agent", {}}, {"--devices", {}},
                        {"--deny", {}}, {"--cols", {}},    {"--rows", {}}};
  auto slot = [&](std::string_view name) -> std::optional<std::string>& {
    for (auto& s : slots)
      if (s.name == name) return s.value;
    std::abort();
  };
  for (std::size_t i = 1; i < words.size(); i += 2) {
    OptionSlot* found = nullptr;
    for (auto& s : slots)
      if (s.name == words[i]) found = &s;
    if (!found) return fail(ArgError{2, "unknown argument"});
    if (i + 1 >= words.size()) return fail(ArgError{2, "option without a value"});
    if (found->value) return fail(ArgError{2, "option given twice"});
    found->value = words[i + 1];
  }

  if (!slot("--cwd")) return fail(ArgError{2, "missing --cwd"});
  if (!slot("--command")) return fail(ArgError{2, "missing --command"});
  out.cwd = *slot("--cwd");
  out.command = *slot("--command");
  if (auto& d = slot("--deny")) {
    if (*d != "1") return fail(ArgError{2, "--deny takes 1"});
    out.deny = true;
  }
  std::optional<std::uint16_t> cols, rows;
  if (auto& c = slot("--cols")) cols = parse_dimension(*c);
  if (auto& r = slot("--rows")) rows = parse_dimension(*r);
  Size size{cols.value_or(80), rows.value_or(24)};
  out.size = protocol::is_applicable_size(size) ? size : Size{80, 24};

  if (!is_valid_session_id(out.id)) return fail(ArgError{2, "invalid session id"});
  if (auto& a = slot("--agent")) {
    if (!is_id_text(*a)) return fail(ArgError{2, "invalid agent"});
    out.agent = *a;
  }
  if (auto& d = slot("--devices")) {
    auto parsed = json::parse_strict(*d);
    if (!parsed) return fail(ArgError{2, "invalid --devices"});
    auto norm = normalize_meta_value("devices", *parsed);
    if (!norm || !norm->is_array()) return fail(ArgError{2, "invalid --devices"});
    out.devices = std::move(*norm);
  }
  return out;
}

std::string host_lock_path(std::string_view socket_path) {
  std::string p(socket_path);
  auto slash = p.rfind('/');
  auto dot = p.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.resize(dot);
  return p + ".sock.lock";
}

Result<UniqueFd> bind_host_socket(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return fail(errno_text(ENAMETOOLONG));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The mask makes the file 0600 from its creation; no window where another
  // user could connect.
  mode_t old_mask = ::umask(0177);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int err = fd ? 0 : errno;
  if (fd) {
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0)
      err = errno;
  }
  ::umask(old_mask);
  if (err != 0) return fail(errno_text(err));
  return fd;
}

std::uint64_t socket_file_inode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

int session_host_main(const std::vector<std::string>& words) {
  if (words.empty()) return 2;
  const std::string id = words.size() > 1 ? words[1] : std::string();
  if (words[0] == "session-host-watch") return run_watch_printer(id);
  if (words[0] == "session-host-info") return run_session_info(id);
  if (words[0] == "session-host") {
    // One malloc arena for the whole host: its threads allocate little and
    // rarely at once, and an arena per thread costs an idle host more than
    // everything it keeps.
    (void)::mallopt(M_ARENA_MAX, 1);
    return run_host(std::vector<std::string>(words.begin() + 1, words.end()));
  }
  return 2;
}

std::unique_lock<std::mutex> HostState::lock_inner() {
  lock_wanted.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lk(mu);
  lock_wanted.fetch_sub(1, std::memory_order_relaxed);
  return lk;
}

void end_host_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace quarlo::session_host
