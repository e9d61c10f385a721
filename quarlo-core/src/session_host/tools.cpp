#include "session_host/tools.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

#include "lib/fd.h"
#include "lib/session_id.h"

namespace quarlo {
namespace {

using protocol::FrameType;

// Keeps an idle watch connection inside the host's per-frame deadline.
constexpr std::chrono::seconds kWatchPingPeriod{15};
constexpr std::size_t kStdinReadSize = 256;

// Standard output is written with plain writes from one thread, so a line
// is never split by buffering and nothing waits in a buffer at exit.
Result<void, IoError> write_stdout(std::string_view bytes) {
  if (!write_all(STDOUT_FILENO, bytes.data(), bytes.size())) return fail(IoError::from_errno(errno));
  return {};
}

bool is_cursor_to_first_column(std::string_view params) {
  return params.size() >= 2 && params.substr(params.size() - 2) == ";1";
}

// The daemon ends a watcher by closing the pipe on its standard input.
void watch_stdin() {
  char buf[kStdinReadSize];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  // Nothing is buffered (see write_stdout); other threads may still run.
  ::_exit(0);
}

void ping_every_period(int raw_fd) {
  UniqueFd fd(raw_fd);
  const std::string ping = protocol::encode_counter_frame(FrameType::kPing, 0);
  for (;;) {
    std::this_thread::sleep_for(kWatchPingPeriod);
    if (!send_all(fd.get(), ping)) return;
  }
}

bool start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void clear_read_timeout(int fd) {
  timeval none{};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
}

}  // namespace

std::string format_output_line(std::string_view bytes) {
  std::string out;
  out.reserve(kWatchOutputPrefix.size() + bytes.size() + bytes.size() / 4 + 1);
  out.append(kWatchOutputPrefix);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == '\\' || b == 0x7F) {
      out += '\\';
      out += static_cast<char>('0' + (b >> 6));
      out += static_cast<char>('0' + ((b >> 3) & 7));
      out += static_cast<char>('0' + (b & 7));
    } else {
      out += ch;
    }
  }
  out += '\n';
  return out;
}

Result<void, IoError> print_output_line(std::string_view bytes) {
  return write_stdout(format_output_line(bytes));
}

std::string repaint_text(std::string_view r) {
  std::string out;
  out.reserve(r.size());
  std::size_t i = 0;
  while (i < r.size()) {
    if (r[i] != '\x1b' || i + 1 >= r.size() || r[i + 1] != '[') {
      out += r[i++];
      continue;
    }
    std::size_t j = i + 2;
    while (j < r.size() && r[j] >= 0x30 && r[j] <= 0x3F) ++j;
    if (j < r.size() && r[j] == 'H' && is_cursor_to_first_column(r.substr(i + 2, j - i - 2))) {
      out += "\r\n";
      i = j + 1;
      continue;
    }
    // Any other sequence, finished or cut off, stays as it is.
    out.append(r.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<std::string> watch_line_for(const protocol::HostFrame& frame,
                                          std::string& last_snapshot) {
  if (frame.type == FrameType::kOutput) {
    auto out = protocol::parse_output(frame.payload);
    if (!out) return std::nullopt;
    return std::string(out->bytes);
  }
  if (frame.type != FrameType::kSnapshot) return std::nullopt;
  auto snap = protocol::parse_snapshot(frame.payload);
  if (!snap) return std::nullopt;
  std::string text = repaint_text(snap->repaint);
  // A repaint of an unchanged screen says nothing new.
  if (text == last_snapshot) return std::nullopt;
  last_snapshot = text;
  return text;
}

std::string format_info_line(const protocol::InfoReply& info,
                             const protocol::CaptureReply& capture) {
  json::Json line = json::Json::object();
  line["alive"] = info.alive;
  line["capture"] = capture.text;
  line["command"] = info.command;
  line["id"] = info.id;
  line["size"] = std::to_string(info.size.cols) + "x" + std::to_string(info.size.rows);
  line["sizeMode"] = info.size_mode;
  return json::dump(line) + "\n";
}

std::optional<std::string> host_request_reply(HostConnection& conn, FrameType request,
                                              FrameType reply) {
  auto body = host_request(conn, protocol::encode_empty_frame(request), reply);
  if (!body) return std::nullopt;
  return std::move(*body);
}

int run_watch_printer(std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return 2;
  protocol::Hello hello = daemon_hello();
  hello.role = protocol::ClientRole::kWatcher;
  auto conn = connect_session(session_id, hello);
  if (!conn) {
    (void)write_stdout(kWatchExitLine);
    return 1;
  }
  if (!start_detached(watch_stdin)) {
    (void)write_stdout(kWatchExitLine);
    return 1;
  }
  if (int dup = ::fcntl(conn->fd(), F_DUPFD_CLOEXEC, 0); dup >= 0) {
    if (!start_detached([dup] { ping_every_period(dup); })) {
      ::close(dup);
      (void)write_stdout(kWatchExitLine);
      return 1;
    }
  }
  clear_read_timeout(conn->fd());

  std::string last_snapshot;
  for (;;) {
    auto f = read_frame(*conn);
    if (!f || f->type == FrameType::kExit) break;
    auto line = watch_line_for(*f, last_snapshot);
    if (line && !print_output_line(*line)) return 0;
  }
  if (!write_stdout(kWatchExitLine)) return 0;
  close_connection(*conn);
  return 0;
}

int run_session_info(std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return 2;
  auto conn = connect_session(session_id, daemon_hello());
  if (!conn) return 1;
  std::optional<protocol::InfoReply> info;
  std::optional<protocol::CaptureReply> capture;
  if (auto p = host_request_reply(*conn, FrameType::kInfo, FrameType::kInfoReply)) {
    if (auto r = json::decode<protocol::InfoReply>(*p)) info = std::move(*r);
  }
  if (info) {
    if (auto p = host_request_reply(*conn, FrameType::kCapture, FrameType::kCaptureReply)) {
      if (auto r = json::decode<protocol::CaptureReply>(*p)) capture = std::move(*r);
    }
  }
  if (!info || !capture) {
    close_connection(*conn);
    return 2;
  }
  (void)write_stdout(format_info_line(*info, *capture));
  close_connection(*conn);
  return 0;
}

}  // namespace quarlo
