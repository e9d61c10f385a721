#include "session_host/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "lib/session_id.h"
#include "platform/peer_cred.h"
#include "foundation/run_dir.h"

namespace quarlo {
namespace {

using protocol::FrameType;

// Bytes asked of the socket per read: a frame of 1 MiB arrives in pieces,
// and the buffer only ever grows by what actually arrived.
constexpr std::size_t kReadChunk = 16384;

Result<void, IoError> set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(IoError::from_errno(errno));
  return {};
}

Result<void, IoError> set_io_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return fail(IoError::from_errno(errno));
  return {};
}

std::string cant_find(std::string_view id) { return "can't find session: " + std::string(id); }

}  // namespace

std::string HostConnectError::describe() const {
  switch (kind) {
    case Kind::kNotFound:
      return "no session host";
    case Kind::kRefused:
      return "connection refused: " + path;
    case Kind::kFailed:
      break;
  }
  return text;
}

namespace {

// A connected, close-on-exec, non-blocking Unix stream socket, with the I/O
// limits set before connecting when `limit` is given.
Result<UniqueFd, IoError> connect_unblocked(std::string_view path,
                                            std::optional<std::chrono::milliseconds> limit) {
  sockaddr_un addr{};
  static_assert(sizeof addr.sun_path > kMaxSocketPathLen);
  if (path.size() > kMaxSocketPathLen || path.find('\0') != std::string_view::npos)
    return fail(IoError::invalid_input("socket path too long"));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(IoError::from_errno(errno));
  if (limit) {
    if (auto t = set_io_timeouts(fd.get(), *limit); !t) return fail(std::move(t.error()));
  }
  // Non-blocking so a host with a full listen queue fails us at once instead
  // of parking a pool thread.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno == EINTR) continue;
    return fail(IoError::from_errno(errno));
  }
  return fd;
}

}  // namespace

Result<UniqueFd, IoError> unix_connect(std::string_view path) {
  auto fd = connect_unblocked(path, std::nullopt);
  if (!fd) return fd;
  if (auto b = set_blocking(fd->get()); !b) return fail(std::move(b.error()));
  return fd;
}

namespace {

// How a read waits for the host. A reader blocked in recv is also woken
// when the host reads what we wrote (the socket's write-space wake-up): a
// needless switch on both sides, right when the host answers. Poll waits
// for input alone; used right after connecting, where the socket's limit
// is known to be kHostIoTimeout (callers may change it later).
enum class Wait { kInRecv, kInPoll };

// One whole frame from `fd`, with `buf` holding what was read before.
Result<protocol::HostFrame, IoError> next_frame(int fd, std::string& buf, Wait wait) {
  const auto start = std::chrono::steady_clock::now();
  const int recv_flags = wait == Wait::kInPoll ? MSG_DONTWAIT : 0;
  for (;;) {
    auto taken = protocol::take_frame(buf);
    if (!taken) return fail(IoError::invalid_data(protocol::frame_error_text(taken.error())));
    if (*taken) return std::move(**taken);

    char chunk[kReadChunk];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, recv_flags);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return fail(IoError::unexpected_eof());
    if (wait == Wait::kInPoll && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(kHostIoTimeout.count()));
      if (r > 0) continue;
      // As the socket's receive limit fails a blocking read.
      if (r == 0) return fail(IoError::from_errno(EAGAIN));
    }
    if (errno == EINTR) {
      // Signals must not stretch the limit: each wait restarts it.
      if (std::chrono::steady_clock::now() - start >= kHostIoTimeout)
        return fail(IoError::timed_out());
      continue;
    }
    return fail(IoError::from_errno(errno));
  }
}

// Connects, checks whose socket it is and writes `first` at once: the host's
// accept thread, woken by the connect, then finds them there instead of
// sleeping again until they come. The I/O limits are set before
// connecting; the socket is left blocking.
Result<UniqueFd, HostConnectError> open_host_socket(const std::string& path,
                                                    std::string_view first) {
  auto fd = connect_unblocked(path, kHostIoTimeout);
  if (!fd) {
    const IoError& e = fd.error();
    if (e.kind == IoError::Kind::kOs && e.os_errno == ECONNREFUSED)
      return fail(HostConnectError::refused(path));
    if (e.kind == IoError::Kind::kOs && e.os_errno == ENOENT)
      return fail(HostConnectError::not_found());
    return fail(HostConnectError::failed(e.text));
  }
  // A socket of another user is not ours to talk to, whatever it answers.
  auto peer = getpeereid(fd->get());
  if (!peer || peer->uid != ::getuid()) return fail(HostConnectError::not_found());

  // A fresh socket takes a Hello whole; should it not, the rest goes out
  // blocking, within the send limit.
  ssize_t n;
  do {
    n = ::send(fd->get(), first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    return fail(HostConnectError::failed(errno_text(errno)));
  if (auto b = set_blocking(fd->get()); !b) return fail(HostConnectError::failed(b.error().text));
  const auto sent = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  if (!send_all(fd->get(), first.substr(sent)))
    return fail(HostConnectError::failed(errno_text(errno)));
  return std::move(*fd);
}

// Reads up to the Welcome; an Error frame gives kFailed "<code>: <msg>".
Result<protocol::Welcome, HostConnectError> read_welcome(int fd, std::string& buf) {
  for (;;) {
    auto f = next_frame(fd, buf, Wait::kInPoll);
    if (!f) return fail(HostConnectError::failed(f.error().text));
    if (f->type == FrameType::kWelcome) {
      auto welcome = json::decode<protocol::Welcome>(f->payload);
      if (!welcome)
        return fail(HostConnectError::failed(
            protocol::frame_error_text(protocol::FrameError::bad_frame(welcome.error()))));
      return std::move(*welcome);
    }
    if (f->type == FrameType::kError) {
      auto err = protocol::decode_error_msg(f->payload);
      protocol::ErrorMsg msg =
          err ? std::move(*err)
              : protocol::ErrorMsg{std::string(protocol::error_code::kInternal), {}, false};
      return fail(HostConnectError::failed(msg.code + ": " + msg.msg));
    }
  }
}

// The session's socket in the run directory, by a valid id.
Result<std::string, HostConnectError> session_socket(std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return fail(HostConnectError::not_found());
  auto env = run_dir_env();
  if (!env) return fail(HostConnectError::failed("no HOME"));
  auto sock = find_session_socket(*env, session_id);
  if (!sock) return fail(HostConnectError::not_found());
  return std::move(*sock);
}

}  // namespace

Result<HostConnection, HostConnectError> connect_and_hello(const std::string& path,
                                                           const protocol::Hello& hello) {
  auto fd = open_host_socket(path, protocol::encode_record_frame(FrameType::kHello, hello));
  if (!fd) return fail(std::move(fd).error());
  HostConnection conn(std::move(*fd));
  auto welcome = read_welcome(conn.fd_.get(), conn.buf_);
  if (!welcome) return fail(std::move(welcome).error());
  conn.welcome_ = std::move(*welcome);
  return conn;
}

Result<protocol::Welcome, HostConnectError> ask_welcome(const std::string& path,
                                                        const protocol::Hello& hello) {
  std::string frames = protocol::encode_record_frame(FrameType::kHello, hello);
  frames += protocol::encode_empty_frame(FrameType::kBye);
  auto fd = open_host_socket(path, frames);
  if (!fd) return fail(std::move(fd).error());
  HostConnection conn(std::move(*fd));
  auto welcome = read_welcome(conn.fd_.get(), conn.buf_);
  // The Bye is said already: the socket is only closed.
  conn.fd_.reset();
  return welcome;
}

Result<protocol::Welcome, HostConnectError> ask_session_welcome(std::string_view session_id) {
  auto sock = session_socket(session_id);
  if (!sock) return fail(std::move(sock).error());
  auto welcome = ask_welcome(*sock, daemon_hello());
  if (!welcome) return welcome;
  // Socket names are digests of ids; only the Welcome proves whose host it is.
  if (welcome->id != session_id) return fail(HostConnectError::not_found());
  return welcome;
}

Result<HostConnection, HostConnectError> connect_session(std::string_view session_id,
                                                         const protocol::Hello& hello) {
  auto sock = session_socket(session_id);
  if (!sock) return fail(std::move(sock).error());
  auto conn = connect_and_hello(*sock, hello);
  if (!conn) return conn;
  // Socket names are digests of ids; only the Welcome proves whose host it is.
  if (conn->welcome().id != session_id) return fail(HostConnectError::not_found());
  return conn;
}

protocol::Hello daemon_hello() {
  protocol::Hello h;
  h.proto = protocol::kProtoVersion;
  h.role = protocol::ClientRole::kInteractive;
  h.kind = protocol::ClientKind::kDaemon;
  h.pid = static_cast<std::uint32_t>(::getpid());
  h.size.reset();
  h.snapshot = false;
  h.clipboard = false;
  return h;
}

Result<HostConnection, SessionEngineError> open_daemon_connection(std::string_view session_id) {
  if (!is_valid_session_id(session_id))
    return fail(SessionEngineError::unsafe_id(std::string(session_id)));
  auto conn = connect_session(session_id, daemon_hello());
  if (conn) return std::move(*conn);
  const HostConnectError& e = conn.error();
  if (e.kind == HostConnectError::Kind::kFailed) return fail(SessionEngineError::refused(e.text));
  return fail(SessionEngineError::refused(cant_find(session_id)));
}

Result<protocol::HostFrame, IoError> read_frame(HostConnection& conn) {
  return next_frame(conn.fd_.get(), conn.buf_, Wait::kInRecv);
}

Result<void, IoError> write_frame(HostConnection& conn, std::string_view frame) {
  if (!send_all(conn.fd(), frame)) return fail(IoError::from_errno(errno));
  return {};
}

Result<void, std::string> send_confirmed(HostConnection& conn, std::string_view frame) {
  if (auto w = write_frame(conn, frame); !w) return fail(std::move(w.error().text));
  auto ping = protocol::encode_counter_frame(FrameType::kPing, 1);
  if (auto w = write_frame(conn, ping); !w) return fail(std::move(w.error().text));

  std::optional<std::string> first_code;
  for (;;) {
    auto f = read_frame(conn);
    if (!f) return fail(std::move(f.error().text));
    if (f->type == FrameType::kPong) {
      if (first_code) return fail(std::move(*first_code));
      return {};
    }
    if (f->type != FrameType::kError) continue;
    auto err = protocol::decode_error_msg(f->payload);
    if (!err) return fail(protocol::frame_error_text(protocol::FrameError::bad_frame(err.error())));
    if (!first_code) first_code = std::move(err->code);
  }
}

Result<std::string, std::string> host_request(HostConnection& conn, std::string_view request_frame,
                                              FrameType expected) {
  if (auto w = write_frame(conn, request_frame); !w) return fail(std::move(w.error().text));
  for (;;) {
    auto f = read_frame(conn);
    if (!f) return fail(std::move(f.error().text));
    if (f->type == expected) return std::move(f->payload);
    if (f->type != FrameType::kError) continue;
    auto err = protocol::decode_error_msg(f->payload);
    if (!err) return fail(protocol::frame_error_text(protocol::FrameError::bad_frame(err.error())));
    return fail(std::move(err->code));
  }
}

Result<void, SessionEngineError> send_session_input(std::string_view session_id,
                                                    std::string_view bytes) {
  auto conn = open_daemon_connection(session_id);
  if (!conn) return fail(std::move(conn).error());
  std::optional<std::string> failure;
  while (!bytes.empty()) {
    auto piece = bytes.substr(0, protocol::kMaxInputChunk);
    bytes.remove_prefix(piece.size());
    auto sent = send_confirmed(*conn, protocol::encode_frame(FrameType::kInput, piece));
    if (!sent) {
      failure = std::move(sent.error());
      break;
    }
  }
  close_connection(*conn);
  if (failure) return fail(SessionEngineError::refused(std::move(*failure)));
  return {};
}

void close_connection(HostConnection& conn) {
  if (conn.fd_) (void)send_all(conn.fd_.get(), protocol::encode_empty_frame(FrameType::kBye));
  conn.fd_.reset();
  conn.buf_.clear();
  conn.buf_.shrink_to_fit();
  conn.welcome_ = {};
}

}  // namespace quarlo
