#include "session_backend/size_pins.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "lib/fd.h"
#include "lib/session_id.h"
#include "session_host/protocol.h"

namespace quarlo {
namespace {

using protocol::FrameType;

// The pin connection's Hello: the daemon's, as a phone, since it stands for
// the phones that size the session.
protocol::Hello pin_hello() {
  protocol::Hello h = daemon_hello();
  h.kind = protocol::ClientKind::kPhone;
  return h;
}

void set_read_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool start_drain_thread(int fd, std::chrono::milliseconds quiet_ping) {
  try {
    std::thread([fd, quiet_ping] { drain_pin_connection(fd, quiet_ping); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

bool SizePins::pinned(std::string_view session_id) {
  std::lock_guard lk(mu_);
  return conns_.find(session_id) != conns_.end();
}

SizePins& size_pins() {
  static SizePins* pins = new SizePins;  // drain threads outlive any teardown
  return *pins;
}

void pin_session_size(SizePins& pins, std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return;
  // Held across the set-up, so two viewers arriving together open one
  // connection between them.
  std::lock_guard lk(pins.mu_);
  if (pins.conns_.find(session_id) != pins.conns_.end()) return;
  auto conn = connect_session(session_id, pin_hello());
  if (!conn) return;
  const protocol::Size at = conn->welcome().size;
  auto pinned = send_confirmed(*conn, protocol::encode_record_frame(FrameType::kResizePin, at));
  if (!pinned) return;  // dropping the connection closes it without a Bye
  int dup = ::fcntl(conn->fd(), F_DUPFD_CLOEXEC, 0);
  if (dup >= 0 && !start_drain_thread(dup, pins.quiet_ping_)) ::close(dup);
  pins.conns_.emplace(std::string(session_id), std::move(*conn));
}

void resize_pinned_session(SizePins& pins, std::string_view session_id, std::uint16_t cols,
                           std::uint16_t rows) {
  if (!is_valid_session_id(session_id)) return;
  if (!protocol::is_applicable_size({cols, rows})) return;
  std::lock_guard lk(pins.mu_);
  auto it = pins.conns_.find(session_id);
  if (it == pins.conns_.end()) return;
  auto frame = protocol::encode_record_frame(FrameType::kResize, protocol::Size{cols, rows});
  if (!write_frame(it->second, frame)) pins.conns_.erase(it);
}

void release_size_pin(SizePins& pins, std::string_view session_id) {
  std::lock_guard lk(pins.mu_);
  auto it = pins.conns_.find(session_id);
  if (it == pins.conns_.end()) return;
  HostConnection conn = std::move(it->second);
  pins.conns_.erase(it);
  (void)write_frame(conn, protocol::encode_empty_frame(FrameType::kReleasePin));
  close_connection(conn);
}

void drop_size_pin(SizePins& pins, std::string_view session_id) {
  std::lock_guard lk(pins.mu_);
  auto it = pins.conns_.find(session_id);
  if (it != pins.conns_.end()) pins.conns_.erase(it);
}

void drain_pin_connection(int raw_fd, std::chrono::milliseconds quiet_ping) {
  UniqueFd fd(raw_fd);
  set_read_timeout(fd.get(), quiet_ping);
  const std::string ping = protocol::encode_counter_frame(FrameType::kPing, 0);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n == 0) return;  // the host closed its side
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!send_all(fd.get(), ping)) return;
      continue;
    }
    return;
  }
}

}  // namespace quarlo
