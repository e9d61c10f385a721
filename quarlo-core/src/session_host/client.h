// The blocking client of a session host: what the daemon's blocking pool and
// the session tools use to talk to a host over its socket.
//
// Every connection checks that the host runs as our own user, says Hello and
// waits for the Welcome; reads and writes then carry a 3 s limit each, so a
// hung host costs a caller seconds, never a thread. Used by one thread at a
// time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/fd.h"
#include "lib/io_error.h"
#include "lib/result.h"
#include "session_host/protocol.h"
#include "session_host/engine_error.h"

namespace quarlo {

// Receive and send limits of every host connection.
inline constexpr std::chrono::milliseconds kHostIoTimeout{3000};

struct HostConnectError {
  enum class Kind {
    kNotFound,  // no usable host: bad id, no socket, another user's socket, another session
    kRefused,   // a socket file with nothing accepting on it (stale: can be cleaned up)
    kFailed,    // anything else
  };
  Kind kind = Kind::kFailed;
  std::string path;  // kRefused: the socket
  std::string text;  // kFailed: one line

  static HostConnectError not_found() { return {Kind::kNotFound, {}, {}}; }
  static HostConnectError refused(std::string path) {
    return {Kind::kRefused, std::move(path), {}};
  }
  static HostConnectError failed(std::string text) { return {Kind::kFailed, {}, std::move(text)}; }
  // For log lines: "no session host", "connection refused: <path>" or the text.
  std::string describe() const;
};

// One open connection; exists only after a successful Welcome. Dropping it
// closes the socket without a Bye; callers that finish normally go through
// close_connection so the host sees one.
class HostConnection {
 public:
  HostConnection(HostConnection&&) noexcept = default;
  HostConnection& operator=(HostConnection&&) noexcept = default;

  const protocol::Welcome& welcome() const { return welcome_; }
  // The socket, for callers that duplicate it (a pinger next to a reader).
  int fd() const { return fd_.get(); }

 private:
  explicit HostConnection(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
  std::string buf_;  // bytes read that do not yet form a whole frame
  protocol::Welcome welcome_;

  friend Result<HostConnection, HostConnectError> connect_and_hello(const std::string& path,
                                                                    const protocol::Hello& hello);
  friend Result<protocol::Welcome, HostConnectError> ask_welcome(const std::string& path,
                                                                 const protocol::Hello& hello);
  friend Result<protocol::HostFrame, IoError> read_frame(HostConnection& conn);
  friend void close_connection(HostConnection& conn);
};

// A connected, blocking, close-on-exec Unix stream socket. A path of 104
// bytes or more (or with a zero byte) fails with "socket path too long"; a
// connect that would have to wait fails at once.
Result<UniqueFd, IoError> unix_connect(std::string_view path);

// Connects, checks the peer's user, sends the Hello and waits for the
// Welcome. A host's Error frame gives kFailed "<code>: <msg>".
Result<HostConnection, HostConnectError> connect_and_hello(const std::string& path,
                                                           const protocol::Hello& hello);

// A question the Welcome alone answers: the Hello and a Bye go out in one
// write, so the host can answer at once without serving a connection (an
// older host answers it as it answers any Hello followed by a Bye). Errors
// as connect_and_hello.
Result<protocol::Welcome, HostConnectError> ask_welcome(const std::string& path,
                                                        const protocol::Hello& hello);

// ask_welcome with the daemon's Hello, of the session's own host: a
// Welcome naming another session is kNotFound.
Result<protocol::Welcome, HostConnectError> ask_session_welcome(std::string_view session_id);

// Finds the session's socket in the run directory and connects; a Welcome
// naming another session is kNotFound.
Result<HostConnection, HostConnectError> connect_session(std::string_view session_id,
                                                         const protocol::Hello& hello);

// The daemon's Hello: interactive, kind daemon, our pid, no size, no snapshot.
protocol::Hello daemon_hello();

// The daemon's own connection. An invalid id is UnsafeId; a host that is not
// there (or refuses) is Refused "can't find session: <id>"; any other
// failure is Refused with its text.
Result<HostConnection, SessionEngineError> open_daemon_connection(std::string_view session_id);

// One whole frame, waiting at most the receive limit for each read. A
// framing error (length 0, or over 1 MiB) is kInvalidData with
// frame_error_text; the connection is then unusable.
Result<protocol::HostFrame, IoError> read_frame(HostConnection& conn);

// Writes the bytes whole (no SIGPIPE on a closed peer).
Result<void, IoError> write_frame(HostConnection& conn, std::string_view frame);

// Writes the frame and a Ping n=1, then reads up to the Pong, so every
// earlier frame has been handled when it returns. The error is the code of
// the first Error frame before the Pong, or the failure's text.
Result<void, std::string> send_confirmed(HostConnection& conn, std::string_view frame);

// Writes a request frame and reads up to the reply of type `expected`,
// skipping other frames; returns the reply's body. An Error frame fails with
// its code (or the decoder's text when its body is not an error record); a
// write or read failure (the 3 s limit included) with its text.
Result<std::string, std::string> host_request(HostConnection& conn, std::string_view request_frame,
                                              protocol::FrameType expected);

// Types bytes into a session on a phone's behalf: Input frames of at most
// 64 KiB, each confirmed; stops at the first refusal (Refused with the
// host's code, for example "exited"). Always ends with a Bye.
Result<void, SessionEngineError> send_session_input(std::string_view session_id,
                                                    std::string_view bytes);

// Sends Bye (a failure is ignored) and closes the socket.
void close_connection(HostConnection& conn);

}  // namespace quarlo
