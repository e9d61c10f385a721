// The terminal as the full-screen view holds it: raw mode, the alternate
// screen and a hidden cursor while it is open; its size; key presses and
// resizes, waited for with a time-out; and a surface whose changed cells
// each draw writes in one write. restore_terminal gives it all back.
//
// One terminal is open at a time, used by the thread that opened it. While
// it is open the process keeps the terminal safe from the ways out it does
// not choose: the exits of cli_output run restore_terminal before their
// message, and SIGTERM, SIGHUP, SIGINT, SIGQUIT and the crash signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) restore it with async-signal-
// safe calls and then take their default course; a signal that was ignored
// stays ignored. SIGWINCH only wakes the wait, through a pipe. Mouse
// reporting and bracketed paste are never switched on. The bytes read at
// once are bounded by one read of kReadChunk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/fd.h"
#include "lib/result.h"
#include "tui/term/keys.h"
#include "tui/term/surface.h"

namespace quarlo::cli::tui {

// Where the terminal is read and drawn: standard input and output unless a
// test hands over a pseudo-terminal of its own.
struct TerminalFds {
  int in = 0;
  int out = 1;
};

struct TerminalSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TerminalSize&) const = default;
};

struct TerminalEvent {
  enum class Kind : std::uint8_t { kKey, kResize };
  Kind kind = Kind::kKey;
  KeyEvent key;       // kKey
  TerminalSize size;  // kResize: the size after it
};

inline constexpr std::size_t kReadChunk = 1024;

class Terminal {
 public:
  // Turns raw mode on, switches to the alternate screen and hides the
  // cursor, in that order, then reads the size. On failure the text of the
  // error, with what was set up already given back.
  static Result<std::unique_ptr<Terminal>, std::string> open(TerminalFds fds = {});
  // Restores the terminal unless restore_terminal already did, and puts back
  // the signal handlers it replaced.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The size now (TIOCGWINSZ).
  Result<TerminalSize, std::string> size() const;

  // Draws one frame: reads the size (a changed size clears the screen and
  // draws everything), lets `paint` fill the blank frame, and writes the
  // changed cells in one write. On failure the error's text; the next draw
  // then draws everything.
  Status draw(const std::function<void(Buffer&)>& paint);

  // Waits at most `timeout` for a key press or a resize; nothing when none
  // came or the wait or the read failed. A terminal that hung up gives
  // nothing after the whole time-out, never at once.
  std::optional<TerminalEvent> poll_event(std::chrono::milliseconds timeout);

  // Takes the terminal back after restore_terminal lent it to another
  // program: raw mode, the alternate screen and a hidden cursor again, and
  // the next draw clears the screen and draws everything. Errors are
  // ignored: the next draw meets them.
  void reopen();

 private:
  explicit Terminal(TerminalFds fds);

  TerminalFds fds_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  Surface surface_{0, 0};
  KeyDecoder decoder_;
  std::vector<KeyEvent> keys_;
  std::deque<TerminalEvent> ready_;
  std::string out_;
  bool input_gone_ = false;
  bool handlers_set_ = false;
};

// Raw mode off with the settings saved at opening, then ESC "[?1049l" (the
// main screen back) and ESC "[?25h" (the cursor shown) in one write. Every
// error is ignored; safe on a terminal only partly set up, on one never
// opened, with standard output closed, and from a signal handler.
void restore_terminal();

}  // namespace quarlo::cli::tui
