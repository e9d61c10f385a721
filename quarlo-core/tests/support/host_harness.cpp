#include "support/host_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "foundation/home.h"
#include "lib/env.h"
#include "lib/spawn.h"
#include "foundation/run_dir.h"
#include "session_host/client.h"
#include "session_host/emu/emu.h"
#include "support/test_support.h"

namespace quarlo::test {

using protocol::FrameType;

namespace {

bool is_output(FrameType t) { return t == FrameType::kOutput || t == FrameType::kSnapshot; }

std::string run_dir_for_home() {
  auto env = run_dir_env();
  if (!env) return {};
  auto dir = prepare_run_dir(*env, "probe");
  return dir ? *dir : std::string();
}

}  // namespace

std::string host_socket_path_for(const std::string& id) {
  return session_socket_path(run_dir_for_home(), id);
}

std::string host_lock_path_for(const std::string& id) {
  auto p = host_socket_path_for(id);
  return p.substr(0, p.size() - 5) + ".sock.lock";
}

RunningHost::RunningHost(HostOptions opts) {
  cwd_ = opts.cwd.empty() ? home_dir() : opts.cwd;
  socket_path_ = host_socket_path_for(opts.id);
  lock_path_ = host_lock_path_for(opts.id);
  err_path_ = home_dir() + "/host-" + opts.id + "-" + std::to_string(::getpid()) + "-" +
              std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".err";

  auto vars = env_snapshot();
  for (const auto& [k, v] : opts.env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  SpawnOptions so;
  so.argv = {quarlo_bin(), "session-host", opts.id, "--cwd", cwd_, "--command", opts.command};
  so.argv.insert(so.argv.end(), opts.extra.begin(), opts.extra.end());
  so.env = std::move(vars);
  UniqueFd err(::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  so.stdin_fd = kDevNull;
  so.stdout_fd = kDevNull;
  so.stderr_fd = err.get();
  so.new_process_group = true;
  auto pid = spawn_process(so);
  if (!pid) {
    ADD_FAILURE() << "cannot start the host: " << pid.error();
    return;
  }
  pid_ = *pid;
  if (!opts.wait_ready) return;
  bool up = wait_until([&] { return unix_connect(socket_path_).ok(); },
                       std::chrono::seconds(15));
  if (!up) ADD_FAILURE() << "the host never accepted on " << socket_path_ << ": " << stderr_text();
}

RunningHost::~RunningHost() {
  if (pid_ <= 0 || reaped_) return;
  if (pid_t child = child_pid(); child > 0) ::kill(-child, SIGKILL);
  ::kill(pid_, SIGKILL);
  wait_exit_status(pid_);
}

pid_t RunningHost::child_pid() const { return first_child(pid_); }

std::optional<int> RunningHost::wait_exit(std::chrono::milliseconds timeout) {
  if (reaped_) return std::nullopt;
  std::optional<int> status;
  wait_until(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r != pid_) return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      timeout);
  if (status) reaped_ = true;
  return status;
}

std::string RunningHost::stderr_text() const { return file_text(err_path_); }

std::string be32_bytes(std::uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

std::string raw_frame(std::uint8_t type, std::string_view payload) {
  std::string f = be32_bytes(static_cast<std::uint32_t>(payload.size() + 1));
  f += static_cast<char>(type);
  f.append(payload);
  return f;
}

protocol::Hello make_hello(protocol::ClientRole role, protocol::ClientKind kind,
                           std::optional<protocol::Size> size, bool snapshot, bool clipboard) {
  protocol::Hello h;
  h.proto = protocol::kProtoVersion;
  h.role = role;
  h.kind = kind;
  h.pid = static_cast<std::uint32_t>(::getpid());
  h.size = size;
  h.snapshot = snapshot;
  h.clipboard = clipboard;
  return h;
}

HostTestClient HostTestClient::connect(const std::string& path) {
  auto fd = unix_connect(path);
  if (!fd) {
    ADD_FAILURE() << "connect " << path << ": " << fd.error().text;
    return HostTestClient(UniqueFd());
  }
  return HostTestClient(std::move(*fd));
}

void HostTestClient::send_raw(std::string_view bytes) {
  if (!send_all(fd_.get(), bytes)) ADD_FAILURE() << "send: " << errno_text(errno);
}

void HostTestClient::send(FrameType type, std::string_view payload) {
  send_raw(protocol::encode_frame(type, payload));
}

std::optional<protocol::HostFrame> HostTestClient::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto taken = protocol::take_frame(buf_);
    if (!taken) {
      ADD_FAILURE() << "bad frame from the host: " << protocol::frame_error_text(taken.error());
      return std::nullopt;
    }
    if (*taken) return std::move(**taken);
    if (eof_ || !fd_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char chunk[65536];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

protocol::HostFrame HostTestClient::expect(FrameType type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto f = next(std::max(left, std::chrono::milliseconds(1)));
    if (!f) {
      ADD_FAILURE() << "no frame of type 0x" << std::hex << static_cast<int>(type)
                    << (eof_ ? " (connection closed)" : " (timed out)");
      return {};
    }
    if (is_output(f->type) && !is_output(type)) continue;
    if (f->type != type) {
      ADD_FAILURE() << "expected frame type 0x" << std::hex << static_cast<int>(type)
                    << ", got 0x" << static_cast<int>(f->type) << ": " << f->payload;
    }
    return std::move(*f);
  }
}

protocol::ErrorMsg HostTestClient::expect_error(std::chrono::milliseconds timeout) {
  auto f = expect(FrameType::kError, timeout);
  auto e = protocol::decode_error_msg(f.payload);
  if (!e) {
    ADD_FAILURE() << "undecodable error frame: " << f.payload;
    return {};
  }
  return *e;
}

std::vector<protocol::HostFrame> HostTestClient::drain_control(std::chrono::milliseconds quiet) {
  std::vector<protocol::HostFrame> out;
  while (auto f = next(quiet)) {
    if (!is_output(f->type)) out.push_back(std::move(*f));
  }
  return out;
}

protocol::Welcome HostTestClient::hello(const protocol::Hello& h) {
  send_record(FrameType::kHello, h);
  auto f = expect(FrameType::kWelcome);
  auto w = json::decode<protocol::Welcome>(f.payload);
  if (!w) {
    ADD_FAILURE() << "undecodable Welcome: " << w.error();
    return {};
  }
  return *w;
}

bool HostTestClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto f = next(left);
    if (f) {
      before_close_.push_back(std::move(*f));
      continue;
    }
    return eof_;
  }
}

std::vector<protocol::HostFrame> HostTestClient::round_trip() {
  std::uint64_t n = ++ping_n_;
  send_raw(protocol::encode_counter_frame(FrameType::kPing, n));
  std::vector<protocol::HostFrame> out;
  for (;;) {
    auto f = next();
    if (!f) {
      ADD_FAILURE() << "no Pong " << n;
      return out;
    }
    if (f->type == FrameType::kPong && protocol::ping_n(f->payload) == n) return out;
    out.push_back(std::move(*f));
  }
}

std::string snapshot_screen_text(const protocol::HostFrame& snapshot) {
  auto s = protocol::parse_snapshot(snapshot.payload);
  if (!s) {
    ADD_FAILURE() << "bad snapshot: " << s.error();
    return {};
  }
  emu::Emulator e(s->header.cols, s->header.rows);
  e.feed(s->repaint);
  return e.screen_text();
}

std::string host_screen(const std::string& socket_path) {
  auto c = HostTestClient::connect(socket_path);
  c.hello(make_hello(protocol::ClientRole::kWatcher, protocol::ClientKind::kNative,
                     std::nullopt, true));
  auto text = snapshot_screen_text(c.expect(FrameType::kSnapshot));
  // Gone from the host's client list before the next step of the test.
  c.send(FrameType::kBye);
  c.wait_closed();
  return text;
}

bool wait_screen_contains(const std::string& socket_path, std::string_view needle,
                          std::chrono::milliseconds timeout) {
  return wait_until(
      [&] { return host_screen(socket_path).find(needle) != std::string::npos; }, timeout);
}

}  // namespace quarlo::test
