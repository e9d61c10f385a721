// A real session host for tests: starts `quarlo session-host` on a real
// pseudo-terminal in the test's HOME, finds its socket, and talks to it over
// plain sockets frame by frame, so tests see exactly what the host sends.
//
//   test::TempHome home;
//   test::RunningHost host({.id = "s1", .command = "printf 'ready\\n'; exec sleep 600"});
//   auto c = test::HostTestClient::connect(host.socket_path());
//   auto welcome = c.hello(test::make_hello(ClientRole::kInteractive, ClientKind::kPhone));
//   c.send(FrameType::kInfo);
//   auto reply = c.expect(FrameType::kInfoReply);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fd.h"
#include "session_host/protocol.h"
#include "support/test_support.h"

namespace quarlo::test {

struct HostOptions {
  std::string id = "s1";
  std::string command = "printf 'ready\\n'; exec sleep 600";
  std::string cwd;                  // empty: the HOME folder
  std::vector<std::string> extra;   // further option words, e.g. {"--cols", "100"}
  std::map<std::string, std::optional<std::string>> env;  // changes for the host process
  bool wait_ready = true;           // wait until the socket accepts connections
};

// The run directory's socket and lock paths for a session in the current HOME.
std::string host_socket_path_for(const std::string& id);
std::string host_lock_path_for(const std::string& id);

class RunningHost {
 public:
  explicit RunningHost(HostOptions opts = {});
  ~RunningHost();  // ends the child's process group and the host
  RunningHost(const RunningHost&) = delete;
  RunningHost& operator=(const RunningHost&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& socket_path() const { return socket_path_; }
  const std::string& lock_path() const { return lock_path_; }
  const std::string& cwd() const { return cwd_; }
  // The child's pid as the host's first child (0 when not found).
  pid_t child_pid() const;

  // Waits for the host to end; its exit status, or nothing on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kEventLimit);
  // What the host wrote to standard error so far.
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string socket_path_;
  std::string lock_path_;
  std::string cwd_;
  std::string err_path_;
};

// A frame with any type byte, for requests a well-behaved client never sends.
std::string raw_frame(std::uint8_t type, std::string_view payload = {});
// A 4-byte big-endian length field alone.
std::string be32_bytes(std::uint32_t v);

protocol::Hello make_hello(protocol::ClientRole role = protocol::ClientRole::kInteractive,
                           protocol::ClientKind kind = protocol::ClientKind::kPhone,
                           std::optional<protocol::Size> size = std::nullopt,
                           bool snapshot = false, bool clipboard = false);

// One raw connection to a host.
class HostTestClient {
 public:
  // Connects or fails the test (an invalid client then).
  static HostTestClient connect(const std::string& path);
  explicit HostTestClient(UniqueFd fd) : fd_(std::move(fd)) {}
  HostTestClient(HostTestClient&&) = default;

  bool valid() const { return fd_.valid(); }
  // The host has closed the connection (seen by a read).
  bool at_eof() const { return eof_; }
  int fd() const { return fd_.get(); }

  void send_raw(std::string_view bytes);
  // Like send_raw, for a peer that may already have hung up.
  bool try_send_raw(std::string_view bytes) { return send_all(fd_.get(), bytes); }
  void send(protocol::FrameType type, std::string_view payload = {});
  template <class R>
  void send_record(protocol::FrameType type, const R& record) {
    send_raw(protocol::encode_record_frame(type, record));
  }

  // The next frame, or nothing on end of stream or after `timeout`.
  std::optional<protocol::HostFrame> next(
      std::chrono::milliseconds timeout = kEventLimit);
  // The next frame that is not Output or Snapshot; fails the test unless it
  // has `type`.
  protocol::HostFrame expect(protocol::FrameType type,
                             std::chrono::milliseconds timeout = kEventLimit);
  // The next non-output frame as an ErrorMsg; fails the test when it is not one.
  protocol::ErrorMsg expect_error(std::chrono::milliseconds timeout = kEventLimit);
  // Frames other than Output and Snapshot that arrive within `quiet`.
  std::vector<protocol::HostFrame> drain_control(
      std::chrono::milliseconds quiet = std::chrono::milliseconds(200));

  // Sends the Hello and returns the Welcome (fails the test otherwise).
  protocol::Welcome hello(const protocol::Hello& h);

  // True when the host closes the connection within `timeout`, reading and
  // dropping anything it sends first.
  bool wait_closed(std::chrono::milliseconds timeout = kEventLimit);
  // What was read before the close, for wait_closed callers that care.
  const std::vector<protocol::HostFrame>& frames_before_close() const { return before_close_; }

  // Sends a Ping and collects every frame up to its Pong: after it returns,
  // the host has handled everything sent before.
  std::vector<protocol::HostFrame> round_trip();

 private:
  UniqueFd fd_;
  std::string buf_;
  bool eof_ = false;
  std::uint64_t ping_n_ = 1000;
  std::vector<protocol::HostFrame> before_close_;
};

// The screen a Snapshot frame paints, as plain text rows.
std::string snapshot_screen_text(const protocol::HostFrame& snapshot);

// The host's screen as a new watcher's snapshot shows it (a connection of
// its own, so no client's rate limits are spent).
std::string host_screen(const std::string& socket_path);
// Waits until the screen holds `needle`.
bool wait_screen_contains(const std::string& socket_path, std::string_view needle,
                          std::chrono::milliseconds timeout = kEventLimit);

}  // namespace quarlo::test
