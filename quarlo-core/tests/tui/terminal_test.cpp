// The terminal in this process, on a pseudo-terminal of the test's own:
// what opening sets and writes, keys and resizes through the wait, frames
// drawn as changes only, and the terminal given back by restore_terminal
// and by the restorer every exit of the command line runs.
#include "tui/term/terminal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "app/cli_output.h"
#include "lib/fd.h"
#include "lib/pseudo_terminal.h"
#include "support/key_names.h"
#include "support/terminal_harness.h"
#include "support/test_support.h"

namespace quarlo::cli::tui {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOpenBytes = "\x1b[?1049h\x1b[?25l";
constexpr std::string_view kRestoreBytes = "\x1b[?1049l\x1b[?25h";

// The terminal's own descriptors for a test's pseudo-terminal.
TerminalFds fds_of(const test::LocalPty& pty) { return {pty.slave(), pty.slave()}; }

std::unique_ptr<Terminal> open_on(test::LocalPty& pty) {
  auto t = Terminal::open(fds_of(pty));
  EXPECT_TRUE(t) << (t ? "" : t.error());
  return t ? std::move(*t) : nullptr;
}

TEST(Terminal, OpeningSetsRawModeThenTheAlternateScreenAndHidesTheCursor) {
  test::LocalPty pty;
  auto term = open_on(pty);
  ASSERT_TRUE(term);
  const termios raw = pty.settings();
  EXPECT_FALSE(raw.c_lflag & ICANON);
  EXPECT_FALSE(raw.c_lflag & ECHO);
  EXPECT_FALSE(raw.c_lflag & ISIG);  // Ctrl-C is a key
  EXPECT_FALSE(raw.c_iflag & ICRNL);
  EXPECT_FALSE(raw.c_iflag & IXON);
  EXPECT_FALSE(raw.c_oflag & OPOST);
  EXPECT_EQ(pty.drawn_at_least(kOpenBytes.size()), kOpenBytes);

  restore_terminal();
  EXPECT_TRUE(pty.settings_as_before());
  EXPECT_EQ(pty.drawn_at_least(kOpenBytes.size() + kRestoreBytes.size()), std::string(kOpenBytes) + std::string(kRestoreBytes));
  restore_terminal();  // as often as it is called
  term.reset();         // given back already: nothing more
  EXPECT_TRUE(pty.settings_as_before());
  EXPECT_EQ(pty.drawn_at_least(kOpenBytes.size() + 2 * kRestoreBytes.size()),
            std::string(kOpenBytes) + std::string(kRestoreBytes) + std::string(kRestoreBytes));
}

TEST(Terminal, TheExitRestorerGivesTheTerminalBackOnce) {
  test::LocalPty pty;
  auto term = open_on(pty);
  ASSERT_TRUE(term);
  ASSERT_FALSE(pty.settings_as_before());
  // What exit_now, exit_with_error and the internal failure report run first.
  run_terminal_restorer();
  EXPECT_TRUE(pty.settings_as_before());
  run_terminal_restorer();
  term.reset();
  EXPECT_EQ(pty.drawn_at_least(kOpenBytes.size() + kRestoreBytes.size()),
            std::string(kOpenBytes) + std::string(kRestoreBytes));
}

TEST(Terminal, DroppingTheTerminalGivesItBack) {
  test::LocalPty pty;
  auto term = open_on(pty);
  ASSERT_TRUE(term);
  term.reset();
  EXPECT_TRUE(pty.settings_as_before());
  EXPECT_EQ(pty.drawn_at_least(kOpenBytes.size() + kRestoreBytes.size()),
            std::string(kOpenBytes) + std::string(kRestoreBytes));
  // No restorer is left behind for the exits.
  run_terminal_restorer();
  EXPECT_EQ(pty.drawn(), std::string(kOpenBytes) + std::string(kRestoreBytes));
}

TEST(Terminal, OnlyATerminalOpensAndOnlyOneAtATime) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  auto refused = Terminal::open({pipe->read.get(), pipe->write.get()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), errno_text(ENOTTY));

  test::LocalPty pty;
  auto term = open_on(pty);
  ASSERT_TRUE(term);
  test::LocalPty other;
  auto second = Terminal::open(fds_of(other));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the full-screen view is open already");
  EXPECT_TRUE(other.settings_as_before());
}

TEST(Terminal, KeysAndResizesArriveThroughTheWait) {
  test::LocalPty pty;
  auto term = open_on(pty);
  ASSERT_TRUE(term);
  auto next_key = [&] {
    auto e = term->poll_event(10s);
    EXPECT_TRUE(e);
    EXPECT_EQ(e ? e->kind : TerminalEvent::Kind::kResize, TerminalEvent::Kind::kKey);
    return e ? test::key_name(e->key) : "(none)";
  };
  pty.type("\x1b[Aq\xc3");
  EXPECT_EQ(next_key(), "Up");
  EXPECT_EQ(next_key(), "q");
  pty.type("\xa9\x03");
  EXPECT_EQ(next_key(), "é");
  EXPECT_EQ(next_key(), "Ctrl+c");

  const auto sent = std::chrono::steady_clock::now();
  pty.type("\x1b");
  EXPECT_EQ(next_key(), "Esc");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kEscapeTimeout);

  // A wait of no time still reads what has come.
  pty.type("z");
  std::optional<TerminalEvent> now;
  EXPECT_TRUE(test::wait_until([&] { return (now = term->poll_event(0ms)).has_value(); }));
  EXPECT_EQ(now ? test::key_name(now->key) : "(none)", "z");

  // Nothing to read: the wait takes its whole time and gives nothing.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(term->poll_event(60ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);

  ASSERT_TRUE(set_pty_size(pty.master(), 50, 12));
  // The pseudo-terminal is no controlling terminal here: the signal the
  // kernel would send its foreground group is sent by hand.
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  auto e = term->poll_event(10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, TerminalEvent::Kind::kResize);
  EXPECT_EQ(e->size, (TerminalSize{50, 12}));
}

TEST(Terminal, AHungUpTerminalMakesTheWaitTakeItsTimeNotSpin) {
  test::LocalPty pty;
  auto term = open_on(pty);
  ASSERT_TRUE(term);
  pty.hang_up();
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(term->poll_event(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  }
}

TEST(Terminal, DrawWritesOnlyWhatChangedAndAllAfterAResize) {
  test::LocalPty pty;
  auto term = open_on(pty);
  ASSERT_TRUE(term);
  auto paint = [](std::string_view text) {
    return [text](Buffer& b) { b.set_string(0, 0, text, {}); };
  };
  ASSERT_TRUE(term->draw(paint("hello")));
  const std::string first = std::string(kOpenBytes) + "\x1b[0m\x1b[2J\x1b[1;1Hhello";
  EXPECT_EQ(pty.drawn_at_least(first.size()), first);
  ASSERT_TRUE(term->draw(paint("hello")));
  ASSERT_TRUE(term->draw(paint("jello")));
  EXPECT_EQ(pty.drawn_at_least(first.size() + 7), first + "\x1b[1;1Hj");

  ASSERT_TRUE(set_pty_size(pty.master(), 30, 5));
  ASSERT_TRUE(term->draw(paint("jello")));
  EXPECT_EQ(pty.drawn_at_least(first.size() + 7 + 19), first + "\x1b[1;1Hj\x1b[0m\x1b[2J\x1b[1;1Hjello");
}

}  // namespace
}  // namespace quarlo::cli::tui
