// Real terminals for testing programs that take one over.
//
// TmuxTerminal: a private tmux server (its own socket in a temporary
// folder, no configuration file) whose windows run shell commands; tests
// type into them, read their screens and modes, and resize them, as a user
// at a terminal window would.
//
//   test::TmuxTerminal tmux;
//   tmux.open("a", "quarlo native-attach s1; echo status=$?; exec sleep 600");
//   tmux.keys("a", {"C-\\", "C-\\"});
//   EXPECT_TRUE(tmux.wait_screen("a", "status=0"));
//
// PtyProcess: one program with standard input and output on a pseudo-
// terminal of the test's own and standard error on a pipe, so both what it
// draws and its messages can be compared byte for byte.
//
// LocalPty: a pseudo-terminal for code in the test's own process that takes
// a terminal over (the prompts, the full-screen toolkit): keys typed into
// its master side, everything drawn, and its settings against those it had
// at the start.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/fd.h"
#include "lib/pseudo_terminal.h"
#include "support/test_support.h"

namespace quarlo::test {

class TmuxTerminal {
 public:
  TmuxTerminal();
  ~TmuxTerminal();  // ends the server and whatever still runs in it
  TmuxTerminal(const TmuxTerminal&) = delete;
  TmuxTerminal& operator=(const TmuxTerminal&) = delete;

  // A window (a tmux session of its own, named `name`) of the given size
  // running the shell command line `command`.
  void open(const std::string& name, const std::string& command, int cols = 80, int rows = 24);

  // send-keys: tmux key names ("C-\\", "Enter"), or literal text with `literal`.
  void keys(const std::string& name, const std::vector<std::string>& keys, bool literal = false);
  std::string screen(const std::string& name);
  // The screen with its colours and attributes as SGR sequences
  // (capture-pane -e).
  std::string screen_styled(const std::string& name);
  // The window's scrollback and screen, oldest line first.
  std::string history(const std::string& name);
  bool wait_screen(const std::string& name, std::string_view needle,
                   std::chrono::milliseconds timeout = kEventLimit);
  // A tmux format for the window's pane ("#{alternate_on}").
  std::string format(const std::string& name, const std::string& fmt);
  bool wait_format(const std::string& name, const std::string& fmt, const std::string& value,
                   std::chrono::milliseconds timeout = kEventLimit);
  void resize(const std::string& name, int cols, int rows);

  // The pane's terminal settings now (read through its terminal device).
  std::optional<termios> settings(const std::string& name);
  // The process the pane's shell is running (its first child), once there.
  pid_t wait_child(const std::string& name,
                   std::chrono::milliseconds timeout = kEventLimit);

 private:
  ProcessResult tmux(const std::vector<std::string>& args);

  TempDir dir_;
  std::string socket_;
};

// Whether two terminal settings agree in every flag and control character.
bool same_settings(const termios& a, const termios& b);

class PtyProcess {
 public:
  PtyProcess(const std::vector<std::string>& argv, std::uint16_t cols = 80,
             std::uint16_t rows = 24);
  ~PtyProcess();  // kills the program if it still runs
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The terminal side the program holds, for its settings and size.
  int terminal() const { return pty_slave_.get(); }
  void type(std::string_view bytes);
  // Everything the program drew so far.
  std::string drawn() const;
  bool wait_drawn(std::string_view needle,
                  std::chrono::milliseconds timeout = kEventLimit);
  // The exit status (128 + signal when killed), or nothing on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kEventLimit);
  // Standard error, complete once the program has exited.
  std::string err();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd pty_master_;
  UniqueFd pty_slave_;
  UniqueFd err_;
  UniqueFd stop_;
  std::thread drain_;
  mutable std::mutex mu_;
  std::string drawn_;
};

class LocalPty {
 public:
  explicit LocalPty(std::uint16_t cols = 80, std::uint16_t rows = 24);
  ~LocalPty();  // stops reading
  LocalPty(const LocalPty&) = delete;
  LocalPty& operator=(const LocalPty&) = delete;

  int slave() const { return pty_.slave.get(); }
  int master() const { return pty_.master.get(); }
  void type(std::string_view bytes);
  std::string drawn() const;
  // Everything drawn, once it holds `needle` (a test failure when it never
  // does): the master side sees a write a moment after it was made.
  std::string drawn_once(std::string_view needle);
  // Everything drawn, once it is at least `size` bytes.
  std::string drawn_at_least(std::size_t size);
  termios settings() const;
  bool settings_as_before() const;
  // The terminal window goes away: reading stops and the master closes.
  void hang_up();

 private:
  PtyPair pty_;
  termios before_{};
  std::atomic<bool> done_{false};
  std::thread drain_;
  mutable std::mutex mu_;
  std::string drawn_;
};

}  // namespace quarlo::test
