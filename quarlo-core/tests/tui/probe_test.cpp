// The toolkit in a program of its own (quarlo-tui-probe) under a real
// terminal: tmux as the independent judge of the screen's modes, keys and
// size, and a pseudo-terminal for the exact bytes. Every way out (quitting,
// a crash, a signal, an uncaught exception) must leave the terminal as it
// was found: main screen, cursor shown, settings as before.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include "lib/pseudo_terminal.h"
#include "support/terminal_harness.h"
#include "support/test_support.h"

namespace quarlo::cli::tui {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRestoreBytes = "\x1b[?1049l\x1b[?25h";

// The probe in a tmux window, started only once the settings before it
// were read: the shell waits for a line first.
class ProbeWindow {
 public:
  explicit ProbeWindow(const std::string& option, int cols = 80, int rows = 24) {
    // No core files from the crashes these tests cause.
    tmux.open(kName, "ulimit -c 0; echo gate; read go; " + test::tui_probe_bin() + " " + option +
                         "; echo status=$?; exec sleep 600",
              cols, rows);
    if (!tmux.wait_screen(kName, "gate")) return;
    auto s = tmux.settings(kName);
    if (!s) return;
    before = *s;
    tmux.keys(kName, {"Enter"});
    const std::string size = "size " + std::to_string(cols) + "x" + std::to_string(rows);
    if (!tmux.wait_screen(kName, size)) return;
    started = tmux.wait_format(kName, "#{alternate_on}", "1");
  }

  void key(const std::string& k, bool literal = false) { tmux.keys(kName, {k}, literal); }

  // The probe ended with `status` and left the terminal as it found it.
  void expect_given_back(int status) {
    EXPECT_TRUE(tmux.wait_screen(kName, "status=" + std::to_string(status)));
    EXPECT_EQ(tmux.format(kName, "#{alternate_on}"), "0");
    EXPECT_EQ(tmux.format(kName, "#{cursor_flag}"), "1");
    auto after = tmux.settings(kName);
    ASSERT_TRUE(after);
    EXPECT_TRUE(test::same_settings(before, *after));
  }

  static constexpr const char* kName = "probe";
  test::TmuxTerminal tmux;
  termios before{};
  bool started = false;
};

TEST(TuiProbe, EveryKeyIsReportedOnceAndQuittingGivesTheTerminalBack) {
  ProbeWindow w("");
  ASSERT_TRUE(w.started);
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"Up", "Up"},        {"Down", "Down"},       {"Left", "Left"},       {"Right", "Right"},
      {"Home", "Home"},    {"End", "End"},         {"PPage", "PageUp"},    {"NPage", "PageDown"},
      {"DC", "Delete"},    {"BTab", "BackTab"},    {"F5", "F5"},           {"Escape", "Esc"},
      {"Enter", "Enter"},  {"BSpace", "Backspace"}, {"C-c", "Ctrl+c"},
  };
  int n = 0;
  for (const auto& [tmux_key, shown] : keys) {
    w.key(tmux_key);
    // One at a time: a key sent within 25 ms of Esc would be Alt with it.
    ASSERT_TRUE(w.tmux.wait_screen(w.kName, "key " + std::to_string(++n) + ": " + shown + " "));
  }
  w.key("é", true);
  ASSERT_TRUE(w.tmux.wait_screen(w.kName, "key " + std::to_string(++n) + ": é "));
  EXPECT_EQ(w.tmux.screen(w.kName).find("key " + std::to_string(n + 1) + ":"), std::string::npos)
      << w.tmux.screen(w.kName);

  const std::string styled = w.tmux.screen_styled(w.kName);
  EXPECT_NE(styled.find("\x1b[90m╭"), std::string::npos) << "border not dark grey";
  const auto title = styled.find(" Probe ");
  ASSERT_NE(title, std::string::npos);
  EXPECT_NE(styled.rfind("\x1b[1m", title), std::string::npos) << "title not bold";

  w.key("q");
  w.expect_given_back(0);
}

TEST(TuiProbe, AResizeIsDrawnAtTheNewSize) {
  ProbeWindow w("");
  ASSERT_TRUE(w.started);
  const auto t0 = std::chrono::steady_clock::now();
  w.tmux.resize(w.kName, 60, 20);
  // The probe waits a minute for events: a redraw now comes from the
  // resize's wake-up alone.
  ASSERT_TRUE(w.tmux.wait_screen(w.kName, "size 60x20"));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
  RecordProperty("redrawn_after_ms", static_cast<int>(ms));
  std::vector<std::string> lines;
  std::istringstream screen(w.tmux.screen(w.kName));
  for (std::string line; std::getline(screen, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 20u);
  std::string dashes;
  for (int i = 0; i < 58; ++i) dashes += "─";
  EXPECT_EQ(lines[0], "╭ Probe " + dashes.substr(0, 51 * 3) + "╮");
  EXPECT_EQ(lines[19], "╰" + dashes + "╯");
  w.key("q");
  w.expect_given_back(0);
}

TEST(TuiProbe, AnAbortLeavesTheTerminalAsItWas) {
  ProbeWindow w("--abort-after-open");
  ASSERT_TRUE(w.started);
  w.key("x");
  w.expect_given_back(128 + SIGABRT);
}

TEST(TuiProbe, SignalsFromOutsideLeaveTheTerminalAsItWas) {
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) {
    ProbeWindow w("");
    ASSERT_TRUE(w.started);
    const pid_t probe = w.tmux.wait_child(w.kName);
    ASSERT_GT(probe, 0);
    ASSERT_EQ(::kill(probe, sig), 0);
    w.expect_given_back(128 + sig);
  }
}

TEST(TuiProbe, AnUncaughtExceptionIsReportedOnTheMainScreen) {
  ProbeWindow w("--throw-after-open");
  ASSERT_TRUE(w.started);
  w.key("x");
  w.expect_given_back(70);
  EXPECT_NE(w.tmux.screen(w.kName).find("quarlo: internal failure: probe failure"),
            std::string::npos)
      << w.tmux.screen(w.kName);
}

termios fresh_pty_settings() {
  auto pty = open_pty(80, 24);
  termios t{};
  EXPECT_TRUE(pty);
  if (pty) {
    EXPECT_EQ(::tcgetattr(pty->slave.get(), &t), 0);
  }
  return t;
}

TEST(TuiProbe, RestoreWritesExactlyLeaveAndShowOnceRawModeIsOff) {
  test::PtyProcess p({test::tui_probe_bin(), "--restore-on-key"});
  ASSERT_TRUE(p.wait_drawn("ready"));
  const std::string frame = p.drawn();
  ASSERT_TRUE(frame.starts_with("\x1b[?1049h\x1b[?25l"));
  ASSERT_TRUE(frame.ends_with("ready")) << "the frame ends with its last cell";
  termios raw{};
  ASSERT_EQ(::tcgetattr(p.terminal(), &raw), 0);
  EXPECT_FALSE(raw.c_lflag & ICANON);

  p.type("x");
  ASSERT_TRUE(test::wait_until([&] { return p.drawn().size() >= frame.size() + kRestoreBytes.size(); }));
  EXPECT_EQ(p.drawn().substr(frame.size()), kRestoreBytes);
  termios after{};
  ASSERT_EQ(::tcgetattr(p.terminal(), &after), 0);
  EXPECT_TRUE(test::same_settings(after, fresh_pty_settings()));
  // Back in line mode, Ctrl-D ends the probe's input.
  p.type("\x04");
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(TuiProbe, RestoreCarriesOnWithStandardOutputClosed) {
  test::PtyProcess p({test::tui_probe_bin(), "--restore-closed-stdout"});
  ASSERT_TRUE(p.wait_drawn("Probe"));
  p.type("x");
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.err(), "restored\n");
  termios after{};
  ASSERT_EQ(::tcgetattr(p.terminal(), &after), 0);
  EXPECT_TRUE(test::same_settings(after, fresh_pty_settings()));
}

}  // namespace
}  // namespace quarlo::cli::tui
