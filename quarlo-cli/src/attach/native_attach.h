// The terminal attach client: joins a terminal to one session. It connects
// to the session's host socket, says Hello as an attach client, puts the
// terminal into raw mode, copies the keyboard to the host and the host's
// output to the screen, reports window size changes, and puts the terminal
// back when it leaves.
//
// Interactive (a user's terminal window), Ctrl-\ pressed twice leaves, and a
// small guard process (`native-attach-guard`) restores the terminal even when
// the client is killed outright. Embedded (`--embedded`, the daemon's output
// hub running us in a pseudo-terminal of its own), input passes unchanged and
// there is no guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_host/protocol.h"

namespace quarlo::cli {

// Exit statuses besides 128 + signal.
inline constexpr int kAttachOk = 0;
inline constexpr int kAttachFailed = 1;

// The client's messages, exactly as the user sees them (on standard error).
namespace attach_text {
inline constexpr std::string_view kNoSessionPrefix = "There is no session called ";
inline constexpr std::string_view kAlreadyInSession = "You are already in this session.";
inline constexpr std::string_view kNotATerminal = "Open sessions from a terminal window.";
inline constexpr std::string_view kConnectionClosed = "The session closed the connection.";
inline constexpr std::string_view kRefused = "The session refused to open here.";
inline constexpr std::string_view kOtherVersion =
    "This session was started by a different version of quarlo. Start a new session to open it "
    "here.";
inline constexpr std::string_view kFellBehind =
    "This window fell too far behind the session. Open it again.";
inline constexpr std::string_view kSessionEnded = "[session ended]";
inline constexpr std::string_view kDetached = "[detached]";
inline constexpr std::string_view kLeaveKeys = "To leave and keep it running: press Ctrl-\\ twice.";
}  // namespace attach_text

// "There is no session called <id>."
std::string no_session_text(std::string_view id);

// Ctrl-\: pressed twice in a row it leaves an interactive client.
inline constexpr char kLeaveKey = 0x1C;

// Written on restore: attributes reset, mouse reporting (click, drag, motion,
// SGR) off, focus reporting off, bracketed paste off, normal cursor keys and
// keypad, cursor shown.
inline constexpr std::string_view kTerminalReset =
    "\x1b[0m\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1004l\x1b[?2004l\x1b[?1l\x1b>"
    "\x1b[?25h";
inline constexpr std::string_view kAltScreenExit = "\x1b[?1049l";

// One run's state as the frame and key handlers see it.
struct AttachState {
  bool embedded = false;
  bool welcomed = false;
  // Output stream offset up to which output has been shown, once known.
  std::optional<std::uint64_t> output_pos;
  // Whether the output last switched the alternate screen on, and the last
  // bytes of output, so a switch cut between two chunks is still seen.
  bool alt_screen = false;
  std::string output_tail;
  // A Ctrl-\ held back until the next key, and whether the leave keys were
  // completed.
  bool leave_key_held = false;
  bool leave_keys_done = false;
  std::optional<protocol::Size> last_size;
  std::uint64_t ping_counter = 0;
  // Whether the next Snapshot is followed by the leave-keys hint (once, on
  // an interactive terminal that takes escape sequences).
  bool leave_hint_due = false;
};

// The hint on how to leave, drawn on the last row of a screen of `size`
// in reverse video, with the cursor and its attributes saved before and
// restored after: the session's first repaint clears whatever was printed
// before it, while this stays until the session writes on that row.
std::string leave_hint_bytes(protocol::Size size);

// What a host frame asks of the client: put bytes on the screen, or end the
// run with a message (possibly empty) and an exit status.
struct AttachAction {
  enum class Kind { kWrite, kEnd };
  Kind kind = Kind::kWrite;
  std::string bytes;    // kWrite
  std::string message;  // kEnd
  int status = 0;       // kEnd
  bool operator==(const AttachAction&) const = default;

  static AttachAction write(std::string bytes) { return {Kind::kWrite, std::move(bytes), {}, 0}; }
  static AttachAction end(std::string_view message, int status) {
    return {Kind::kEnd, {}, std::string(message), status};
  }
};

std::vector<AttachAction> handle_attach_frame(AttachState& state, const protocol::HostFrame& frame);

// The leave keys applied to one chunk of typed input: the bytes to send on.
// Sets leave_keys_done when Ctrl-\ came twice in a row (what follows it in
// the chunk is dropped). Embedded input passes unchanged.
std::string apply_leave_keys(AttachState& state, std::string_view chunk);

// Follows the alternate-screen switches in output about to be written:
// updates alt_screen (the switch that starts last decides) and output_tail.
void track_alt_screen(AttachState& state, std::string_view bytes);

// The window size of the first descriptor whose size has both columns and
// rows in 2..1000; standard output, then input, then error by default.
std::optional<protocol::Size> read_terminal_size();
std::optional<protocol::Size> read_terminal_size_of(const std::vector<int>& fds);

// `native-attach`: the process's exit status. `socket_path` replaces the
// lookup in the run directory.
int native_attach(std::string_view session_id, const std::optional<std::string>& socket_path,
                  bool embedded);

// `native-attach-guard`: waits on its standard input; "D" means the client
// restored the terminal itself, end of input means the client is gone and
// the guard restores the terminal on its standard error.
int run_attach_guard();

// Puts the terminal back (once, whoever calls first) and releases the guard.
void restore_attach_terminal();

// restore_attach_terminal, then the message on standard error unless empty.
void finish_with_message(std::string_view text);

}  // namespace quarlo::cli
