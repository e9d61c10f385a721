#include "attach/native_attach.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

#include "app/terminal_output.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/session_id.h"
#include "lib/spawn.h"
#include "lib/text_fit.h"
#include "platform/peer_cred.h"
#include "platform/proc_info.h"
#include "foundation/run_dir.h"
#include "session_host/client.h"

namespace quarlo::cli {
namespace {

using protocol::FrameType;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSessionVar = "QUARLO_NATIVE_SESSION";
constexpr std::chrono::seconds kHandshakeLimit{5};
// Keeps the host's 45 s idle limit from ever closing a quiet attach.
constexpr std::chrono::seconds kPingEvery{15};
constexpr std::chrono::seconds kGuardReadyLimit{2};
constexpr std::size_t kRecvChunk = 65536;
constexpr std::size_t kStdinRead = 4096;
// The longest alternate-screen switch is 8 bytes: 7 kept bytes complete it.
constexpr std::size_t kOutputTailLen = 7;

constexpr char kGuardReady = 'R';
constexpr char kGuardDone = 'D';

// ---- process-wide slots --------------------------------------------------------
// The restore step may run from a normal ending and from the terminate hook
// at once; whoever takes a slot first does that part of the work.

std::mutex& stdout_mu() {
  static std::mutex mu;
  return mu;
}

// Whether the output last switched the alternate screen on, for the restore.
std::atomic<bool> g_alt_screen{false};
// Set just before the terminal settings are first changed: from then on
// messages start on a fresh line of a terminal that may have been raw.
std::atomic<bool> g_raw_may_be_on{false};

struct SavedTerminal {
  std::mutex mu;
  std::optional<termios> settings;
};
SavedTerminal& saved_terminal() {
  static SavedTerminal slot;
  return slot;
}

struct Guard {
  pid_t pid = -1;
  UniqueFd input;  // write end of the guard's standard input
};
struct GuardSlot {
  std::mutex mu;
  std::optional<Guard> guard;
};
GuardSlot& guard_slot() {
  static GuardSlot slot;
  return slot;
}

void write_stderr(std::string_view text) {
  (void)write_all(STDERR_FILENO, text.data(), text.size());
}

void write_screen(AttachState& state, std::string_view bytes) {
  track_alt_screen(state, bytes);
  g_alt_screen.store(state.alt_screen);
  std::lock_guard lock(stdout_mu());
  // A screen that cannot be written to is no reason to leave the session.
  (void)write_all(STDOUT_FILENO, bytes.data(), bytes.size());
}

// Refusals before any terminal change: the message and a newline.
int refuse(std::string_view text) {
  write_stderr(std::string(text) + "\n");
  return kAttachFailed;
}

// ---- signals ---------------------------------------------------------------------

constexpr std::array<int, 5> kAttachSignals = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT};
std::atomic<int> g_signal_pipe{-1};

void on_attach_signal(int sig) {
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(sig);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// ---- standard input -------------------------------------------------------------

// ---- the guard -----------------------------------------------------------------

void start_guard() {
  auto self = pid_executable_path(::getpid());
  if (!self) return;
  // The guard's standard error is the user's terminal: that is where it
  // restores.
  UniqueFd tty(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  auto in = make_pipe();
  auto out = make_pipe();
  if (!tty || !in || !out) return;
  SpawnOptions so;
  so.argv = {*self, "native-attach-guard"};
  so.stdin_fd = in->read.get();
  so.stdout_fd = out->write.get();
  so.stderr_fd = tty.get();
  auto pid = spawn_process(so);
  if (!pid) return;
  in->read.reset();
  out->write.reset();
  tty.reset();

  bool ready = false;
  pollfd p{out->read.get(), POLLIN, 0};
  const auto deadline = Clock::now() + kGuardReadyLimit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char c = 0;
    ssize_t n = ::read(out->read.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    ready = n == 1 && c == kGuardReady;
    break;
  }
  if (!ready) {
    ::kill(*pid, SIGKILL);
    (void)wait_exit_status(*pid);
    return;
  }
  std::lock_guard lock(guard_slot().mu);
  guard_slot().guard = Guard{*pid, std::move(in->write)};
}

// ---- one run ---------------------------------------------------------------------

// The eight sources of the main loop, checked from a random one each time
// round so a busy source never starves the others.
enum Source : std::size_t {
  kSocket,
  kStdin,
  kWinch,
  kTimer,
  kTerm,
  kHup,
  kInt,
  kQuit,
  kSourceCount,
};

int source_signal(std::size_t s) {
  switch (s) {
    case kWinch:
      return SIGWINCH;
    case kTerm:
      return SIGTERM;
    case kHup:
      return SIGHUP;
    case kInt:
      return SIGINT;
    case kQuit:
      return SIGQUIT;
    default:
      return 0;
  }
}

class AttachRun {
 public:
  AttachRun(std::string id, std::optional<std::string> socket_path, bool embedded)
      : id_(std::move(id)), socket_path_(std::move(socket_path)) {
    state_.embedded = embedded;
    recv_.reserve(kRecvChunk);
  }

  int run();

 private:
  // Ends the run: the terminal restored, the message shown.
  int finish(std::string_view message, int status) {
    finish_with_message(message);
    return status;
  }
  bool send(std::string_view frame) { return send_all(sock_.get(), frame); }
  void send_bye() { (void)send(protocol::encode_empty_frame(FrameType::kBye)); }

  std::optional<int> connect_socket();
  std::optional<int> handshake();
  std::optional<int> setup_terminal();
  std::optional<int> process_buffered();
  std::optional<int> apply(std::vector<AttachAction> actions);
  void gather(int timeout_ms, std::array<bool, kSourceCount>& ready);
  std::optional<int> handle(std::size_t source);
  std::optional<int> on_socket();
  std::optional<int> on_stdin();

  std::string id_;
  std::optional<std::string> socket_path_;
  AttachState state_;
  UniqueFd sock_;
  std::string recv_;
  PipePair signal_pipe_;
  std::array<bool, kSourceCount> pending_signal_{};
  Clock::time_point next_ping_;
};

std::optional<int> AttachRun::connect_socket() {
  std::string path;
  if (socket_path_) {
    path = *socket_path_;
  } else {
    auto env = run_dir_env();
    auto found = env ? find_session_socket(*env, id_) : std::nullopt;
    if (!found) return refuse(no_session_text(id_));
    path = std::move(*found);
  }
  auto fd = unix_connect(path);
  if (!fd) return refuse(no_session_text(id_));
  // A socket of another user is not a session of ours, whatever it answers.
  auto peer = getpeereid(fd->get());
  if (!peer || peer->uid != ::getuid()) return refuse(no_session_text(id_));
  sock_ = std::move(*fd);
  return std::nullopt;
}

std::optional<int> AttachRun::handshake() {
  const auto deadline = Clock::now() + kHandshakeLimit;
  std::string chunk(kRecvChunk, '\0');
  for (;;) {
    // Only up to the Welcome: later frames wait for the main loop.
    while (!state_.welcomed) {
      auto taken = protocol::take_frame(recv_);
      if (!taken) return refuse(attach_text::kConnectionClosed);
      if (!*taken) break;
      for (auto& a : handle_attach_frame(state_, **taken))
        if (a.kind == AttachAction::Kind::kEnd) return finish(a.message, a.status);
    }
    if (state_.welcomed) return std::nullopt;

    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return refuse(attach_text::kRefused);
    pollfd p{sock_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return refuse(attach_text::kConnectionClosed);
    if (r <= 0) continue;
    ssize_t n = ::recv(sock_.get(), chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return refuse(attach_text::kConnectionClosed);
    recv_.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

std::optional<int> AttachRun::setup_terminal() {
  if (!state_.embedded) start_guard();

  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return finish(attach_text::kNotATerminal, 1);
  {
    std::lock_guard lock(saved_terminal().mu);
    saved_terminal().settings = saved;
  }
  g_raw_may_be_on.store(true);
  termios raw = saved;
  ::cfmakeraw(&raw);
  // Interactive: what the shell still had to print goes out first, and keys
  // typed before the attach do not land in the session.
  int when = state_.embedded ? TCSANOW : TCSAFLUSH;
  if (::tcsetattr(STDIN_FILENO, when, &raw) != 0) return finish(attach_text::kNotATerminal, 1);

  // The terminal is read in this loop, with the host's socket: a keystroke
  // crosses no thread of ours on its way to the session.
  auto pipe = make_pipe();
  if (!pipe) return finish(attach_text::kRefused, 1);
  signal_pipe_ = std::move(*pipe);
  for (int fd : {signal_pipe_.read.get(), signal_pipe_.write.get()})
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
      return finish(attach_text::kRefused, 1);
  g_signal_pipe.store(signal_pipe_.write.get());
  for (int sig : kAttachSignals) {
    struct sigaction sa {};
    sa.sa_handler = on_attach_signal;
    // Blocking writes to the terminal go on across a window resize.
    sa.sa_flags = SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    if (::sigaction(sig, &sa, nullptr) != 0) return finish(attach_text::kRefused, 1);
  }
  next_ping_ = Clock::now() + kPingEvery;
  return std::nullopt;
}

std::optional<int> AttachRun::apply(std::vector<AttachAction> actions) {
  for (auto& a : actions) {
    if (a.kind == AttachAction::Kind::kEnd) return finish(a.message, a.status);
    write_screen(state_, a.bytes);
  }
  return std::nullopt;
}

std::optional<int> AttachRun::process_buffered() {
  for (;;) {
    auto taken = protocol::take_frame(recv_);
    if (!taken) return finish(attach_text::kRefused, 1);
    if (!*taken) return std::nullopt;
    if (auto end = apply(handle_attach_frame(state_, **taken))) return end;
  }
}

void AttachRun::gather(int timeout_ms, std::array<bool, kSourceCount>& ready) {
  std::array<pollfd, 3> fds{{{sock_.get(), POLLIN, 0},
                             {STDIN_FILENO, POLLIN, 0},
                             {signal_pipe_.read.get(), POLLIN, 0}}};
  int r = ::poll(fds.data(), fds.size(), timeout_ms);
  if (r < 0) {
    for (auto& f : fds) f.revents = 0;
  }
  if (fds[2].revents & POLLIN) {
    unsigned char sigs[64];
    ssize_t n;
    while ((n = ::read(signal_pipe_.read.get(), sigs, sizeof sigs)) > 0) {
      for (ssize_t i = 0; i < n; ++i)
        for (std::size_t s = 0; s < kSourceCount; ++s)
          if (source_signal(s) == sigs[i]) pending_signal_[s] = true;
    }
  }
  ready[kSocket] = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  ready[kStdin] = (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  ready[kTimer] = Clock::now() >= next_ping_;
  for (std::size_t s = 0; s < kSourceCount; ++s)
    if (source_signal(s) != 0) ready[s] = pending_signal_[s];
}

std::optional<int> AttachRun::on_socket() {
  char chunk[kRecvChunk];
  ssize_t n = ::recv(sock_.get(), chunk, sizeof chunk, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return std::nullopt;
  if (n <= 0) return finish(attach_text::kConnectionClosed, 1);
  recv_.append(chunk, static_cast<std::size_t>(n));
  return process_buffered();
}

std::optional<int> AttachRun::on_stdin() {
  // Readable by the poll: this read does not wait.
  char buf[kStdinRead];
  ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return std::nullopt;
  if (n <= 0) {
    send_bye();
    return finish(attach_text::kDetached, kAttachOk);
  }
  std::string chunk(buf, static_cast<std::size_t>(n));
  std::string out = apply_leave_keys(state_, chunk);
  std::string_view rest = out;
  while (!rest.empty()) {
    auto piece = rest.substr(0, protocol::kMaxInputChunk);
    rest.remove_prefix(piece.size());
    if (!send(protocol::encode_frame(FrameType::kInput, piece)))
      return finish(attach_text::kConnectionClosed, 1);
  }
  if (state_.leave_keys_done) {
    send_bye();
    return finish(attach_text::kDetached, kAttachOk);
  }
  return std::nullopt;
}

std::optional<int> AttachRun::handle(std::size_t source) {
  switch (source) {
    case kSocket:
      return on_socket();
    case kStdin:
      return on_stdin();
    case kWinch: {
      pending_signal_[kWinch] = false;
      auto size = read_terminal_size();
      if (!size || size == state_.last_size) return std::nullopt;
      state_.last_size = size;
      if (!send(protocol::encode_record_frame(FrameType::kResize, *size)))
        return finish(attach_text::kConnectionClosed, 1);
      return std::nullopt;
    }
    case kTimer:
      next_ping_ += kPingEvery;
      if (!send(protocol::encode_counter_frame(FrameType::kPing, ++state_.ping_counter)))
        return finish(attach_text::kConnectionClosed, 1);
      return std::nullopt;
    default: {
      // Leaving by a signal prints nothing.
      send_bye();
      restore_attach_terminal();
      return 128 + source_signal(source);
    }
  }
}

int AttachRun::run() {
  if (!is_valid_session_id(id_)) return refuse(no_session_text(id_));
  if (!state_.embedded && env_get(kSessionVar) == id_)
    return refuse(attach_text::kAlreadyInSession);
  if (auto end = connect_socket()) return *end;
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO))
    return refuse(attach_text::kNotATerminal);

  protocol::Hello hello;
  hello.proto = protocol::kProtoVersion;
  hello.role = protocol::ClientRole::kAttach;
  hello.kind = state_.embedded ? protocol::ClientKind::kDaemon : protocol::ClientKind::kNative;
  hello.pid = static_cast<std::uint32_t>(::getpid());
  hello.size = read_terminal_size();
  hello.snapshot = true;
  state_.last_size = hello.size;
  state_.leave_hint_due = !state_.embedded && terminal_output(STDOUT_FILENO).escapes;
  auto frame = protocol::encode_frame_checked(FrameType::kHello, json::encode(hello));
  if (!frame || !send(*frame)) return refuse(attach_text::kConnectionClosed);

  if (auto end = handshake()) return *end;

  static std::terminate_handler previous = nullptr;
  previous = std::set_terminate([] {
    restore_attach_terminal();
    if (previous) previous();
    std::abort();
  });

  if (auto end = setup_terminal()) return *end;
  if (auto end = process_buffered()) return *end;

  std::minstd_rand rng(std::random_device{}());
  std::array<bool, kSourceCount> ready{};
  for (;;) {
    gather(0, ready);
    if (std::none_of(ready.begin(), ready.end(), [](bool b) { return b; })) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_ping_ - Clock::now());
      gather(static_cast<int>(std::max<std::int64_t>(wait.count(), 0) + 1), ready);
    }
    const std::size_t first = rng() % kSourceCount;
    for (std::size_t k = 0; k < kSourceCount; ++k) {
      std::size_t s = (first + k) % kSourceCount;
      if (!ready[s]) continue;
      if (auto end = handle(s)) return *end;
      break;
    }
  }
}

// Finds the last alternate-screen switch in `bytes`: true for on, false for
// off, nothing when there is none.
std::optional<bool> last_alt_switch(std::string_view bytes) {
  static constexpr std::array<std::pair<std::string_view, bool>, 6> kSwitches{{
      {"\x1b[?1049h", true},
      {"\x1b[?1049l", false},
      {"\x1b[?1047h", true},
      {"\x1b[?1047l", false},
      {"\x1b[?47h", true},
      {"\x1b[?47l", false},
  }};
  std::optional<bool> result;
  std::size_t best = 0;
  for (const auto& [seq, on] : kSwitches) {
    auto at = bytes.rfind(seq);
    if (at == std::string_view::npos) continue;
    if (!result || at > best) {
      best = at;
      result = on;
    }
  }
  return result;
}

}  // namespace

std::string leave_hint_bytes(protocol::Size size) {
  const std::string text = fit_width(" " + std::string(attach_text::kLeaveKeys) + " ", size.cols);
  return "\x1b" "7\x1b[" + std::to_string(size.rows) + ";1H\x1b[7m" + text + "\x1b[0m\x1b" "8";
}

std::string no_session_text(std::string_view id) {
  return std::string(attach_text::kNoSessionPrefix) + std::string(id) + ".";
}

std::vector<AttachAction> handle_attach_frame(AttachState& state,
                                              const protocol::HostFrame& frame) {
  auto refused = [] { return std::vector{AttachAction::end(attach_text::kRefused, 1)}; };
  switch (frame.type) {
    case FrameType::kWelcome: {
      auto welcome = json::decode<protocol::Welcome>(frame.payload);
      if (!welcome) return refused();
      if (welcome->proto.major != protocol::kProtoVersion.major)
        return {AttachAction::end(attach_text::kOtherVersion, 1)};
      state.welcomed = true;
      return {};
    }
    case FrameType::kError: {
      auto err = protocol::decode_error_msg(frame.payload);
      if (!err) return refused();
      if (err->code == protocol::error_code::kBadVersion)
        return {AttachAction::end(attach_text::kOtherVersion, 1)};
      if (err->code == protocol::error_code::kSlowClient)
        return {AttachAction::end(attach_text::kFellBehind, 1)};
      // For example not_pinner for a Resize while the daemon holds the pin.
      if (!err->fatal && state.welcomed) return {};
      return refused();
    }
    default:
      break;
  }
  if (!state.welcomed) return refused();
  switch (frame.type) {
    case FrameType::kSnapshot: {
      auto snap = protocol::parse_snapshot(frame.payload);
      if (!snap) return refused();
      state.output_pos = snap->header.seq;
      std::vector<AttachAction> actions{AttachAction::write(std::move(snap->repaint))};
      if (state.leave_hint_due && state.last_size) {
        state.leave_hint_due = false;
        actions.push_back(AttachAction::write(leave_hint_bytes(*state.last_size)));
      }
      return actions;
    }
    case FrameType::kOutput: {
      auto chunk = protocol::parse_output(frame.payload);
      if (!chunk) return refused();
      const std::uint64_t n = chunk->bytes.size();
      if (chunk->offset > std::numeric_limits<std::uint64_t>::max() - n) return refused();
      const std::uint64_t end = chunk->offset + n;
      std::uint64_t skip = 0;
      if (state.output_pos) {
        if (*state.output_pos >= end) return {};
        if (*state.output_pos > chunk->offset) skip = *state.output_pos - chunk->offset;
      }
      state.output_pos = end;
      return {
          AttachAction::write(std::string(chunk->bytes.substr(static_cast<std::size_t>(skip))))};
    }
    case FrameType::kExit:
      return {AttachAction::end(attach_text::kSessionEnded, kAttachOk)};
    default:
      return {};
  }
}

std::string apply_leave_keys(AttachState& state, std::string_view chunk) {
  if (state.embedded) return std::string(chunk);
  std::string out;
  out.reserve(chunk.size() + 1);
  for (char c : chunk) {
    if (state.leave_key_held) {
      state.leave_key_held = false;
      if (c == kLeaveKey) {
        state.leave_keys_done = true;
        break;
      }
      out += kLeaveKey;
      out += c;
    } else if (c == kLeaveKey) {
      state.leave_key_held = true;
    } else {
      out += c;
    }
  }
  return out;
}

void track_alt_screen(AttachState& state, std::string_view bytes) {
  std::string joined = state.output_tail;
  joined.append(bytes);
  if (auto on = last_alt_switch(joined)) state.alt_screen = *on;
  state.output_tail =
      joined.substr(joined.size() > kOutputTailLen ? joined.size() - kOutputTailLen : 0);
}

std::optional<protocol::Size> read_terminal_size_of(const std::vector<int>& fds) {
  for (int fd : fds) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) continue;
    protocol::Size size{ws.ws_col, ws.ws_row};
    if (protocol::is_applicable_size(size)) return size;
  }
  return std::nullopt;
}

std::optional<protocol::Size> read_terminal_size() {
  return read_terminal_size_of({STDOUT_FILENO, STDIN_FILENO, STDERR_FILENO});
}

void restore_attach_terminal() {
  std::optional<termios> saved;
  {
    std::lock_guard lock(saved_terminal().mu);
    saved.swap(saved_terminal().settings);
  }
  if (saved) {
    std::lock_guard lock(stdout_mu());
    std::string out;
    if (g_alt_screen.load()) out += kAltScreenExit;
    out += kTerminalReset;
    (void)write_all(STDOUT_FILENO, out.data(), out.size());
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &*saved);
  }

  std::optional<Guard> guard;
  {
    std::lock_guard lock(guard_slot().mu);
    guard.swap(guard_slot().guard);
  }
  if (guard) {
    const char done = kGuardDone;
    while (::write(guard->input.get(), &done, 1) < 0 && errno == EINTR) {
    }
    guard->input.reset();
    (void)wait_exit_status(guard->pid);
  }
}

void finish_with_message(std::string_view text) {
  restore_attach_terminal();
  if (text.empty()) return;
  std::string line = g_raw_may_be_on.load() ? "\r\n" : "";
  line.append(text);
  line += '\n';
  write_stderr(line);
}

int native_attach(std::string_view session_id, const std::optional<std::string>& socket_path,
                  bool embedded) {
  AttachRun run(std::string(session_id), socket_path, embedded);
  return run.run();
}

int run_attach_guard() {
  for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTOU, SIGHUP}) ::signal(sig, SIG_IGN);
  termios saved{};
  if (!::isatty(STDERR_FILENO) || ::tcgetattr(STDERR_FILENO, &saved) != 0) return 1;
  const char ready = kGuardReady;
  if (!write_all(STDOUT_FILENO, &ready, 1)) return 1;

  char buf[64];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The client restored the terminal itself.
    if (std::memchr(buf, kGuardDone, static_cast<std::size_t>(n)) != nullptr) return 0;
  }
  // The client is gone without restoring: put the terminal back for it.
  std::string out(kAltScreenExit);
  out += kTerminalReset;
  out += "\r\n";
  (void)write_all(STDERR_FILENO, out.data(), out.size());
  (void)::tcsetattr(STDERR_FILENO, TCSANOW, &saved);
  return 0;
}

}  // namespace quarlo::cli
