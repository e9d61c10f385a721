// Size pins: while phones view a session, the daemon holds the session's
// terminal size itself. It keeps one connection per session open (kind phone)
// on which it took the host's size pin, and sends the phones' size on it; a
// detached thread drains that connection and pings the host when it has been
// quiet for a while, so the host never takes it for dead.
//
// Calls report no failure: each does what it says or leaves the registry as
// it was (a connection whose write fails is dropped). Pinning holds the
// registry's lock across the connect and the confirmed pin request (up to the
// host client's 3 s limits), so call these from threads or the blocking
// pool, never from the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "session_host/client.h"

namespace quarlo {

// A pin connection quiet this long gets a Ping.
inline constexpr std::chrono::seconds kPinQuietPing{15};

class SizePins {
 public:
  // `quiet_ping`: how long a pin connection may stay silent before it is
  // pinged (tests shorten it).
  explicit SizePins(std::chrono::milliseconds quiet_ping = kPinQuietPing)
      : quiet_ping_(quiet_ping) {}
  SizePins(const SizePins&) = delete;
  SizePins& operator=(const SizePins&) = delete;
  // Closes every remaining connection without a frame.
  ~SizePins() = default;

  // Whether the registry holds a connection for the session.
  bool pinned(std::string_view session_id);

 private:
  std::chrono::milliseconds quiet_ping_;
  std::mutex mu_;
  std::map<std::string, HostConnection, std::less<>> conns_;

  friend void pin_session_size(SizePins&, std::string_view);
  friend void resize_pinned_session(SizePins&, std::string_view, std::uint16_t, std::uint16_t);
  friend void release_size_pin(SizePins&, std::string_view);
  friend void drop_size_pin(SizePins&, std::string_view);
};

// The process-wide registry, created on first use.
SizePins& size_pins();

// Takes the session's size pin at its current size unless the registry
// already holds a connection for it. A host that refuses (an Error frame
// before the Pong), does not answer or is not there leaves it unpinned.
void pin_session_size(SizePins& pins, std::string_view session_id);

// Sends a new size on the session's pin connection, if there is one. Sizes
// outside 2..1000 are ignored; a failed write drops the connection.
void resize_pinned_session(SizePins& pins, std::string_view session_id, std::uint16_t cols,
                           std::uint16_t rows);

// Gives the pin back (ReleasePin, then Bye) and closes the connection.
void release_size_pin(SizePins& pins, std::string_view session_id);

// Takes the session's connection out and closes it without a frame (the
// session is being ended).
void drop_size_pin(SizePins& pins, std::string_view session_id);

// The drain thread's body: reads and discards what the host sends on `fd`
// (owned, closed at the end), sending a Ping {"n":0} after each `quiet_ping`
// without a byte; ends when the host closes its side or a write fails.
void drain_pin_connection(int fd, std::chrono::milliseconds quiet_ping = kPinQuietPing);

}  // namespace quarlo
