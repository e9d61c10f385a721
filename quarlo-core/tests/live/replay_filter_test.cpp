// The replay a late viewer gets: queries removed, cut sequences dropped,
// modes of dropped output restored.
#include "live/replay_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarlo {
namespace {

constexpr const char* kNoReplay = "(no replay)";

std::string replay(std::string_view backlog, bool truncated = false,
                   const TerminalModeTracker& modes = {}) {
  auto r = replay_filter(backlog, truncated, modes);
  return r ? *r : kNoReplay;
}

TEST(ReplayFilter, RemovesQueriesAndCutSequences) {
  struct Case {
    std::string backlog;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"", kNoReplay},
      {"\x1b[6n", kNoReplay},
      {"\x1b[c\x1b]11;?\x07", kNoReplay},
      // Tails of queries cut off at the start of the ring.
      {"6n hello", " hello"},
      {"?1;2c rest", " rest"},
      {"12 $n-", "-"},
      {"11;?\x07rest", "rest"},
      {"4;1;?\x1b\\rest", "rest"},
      {"?\x07rest", "rest"},
      {"hello 6n", "hello 6n"},
      {"11;?x", "11;?x"},
      {"\x1b[31m6n", "\x1b[31m6n"},
      // Queries inside.
      {"ab\x1b[5ncd", "abcd"},
      {"ab\x1b[>ccd", "abcd"},
      {"ab\x1b[?6ncd", "abcd"},
      {"ab\x1b[0 ccd", "abcd"},
      {"a\x1b[31mb", "a\x1b[31mb"},
      {"a\x1b[?1049hb", "a\x1b[?1049hb"},
      {"x\x1b]11;?\x07y", "xy"},
      {"x\x1b]4;1;?\x1b\\y", "xy"},
      {"x\x1b]50;?\x07y", "xy"},
      {"x\x1b]11;rgb:0/0/0\x07y", "x\x1b]11;rgb:0/0/0\x07y"},
      {"x\x1b]0;t\x07y", "x\x1b]0;t\x07y"},
      {"x\x1b]52;c;?\x07y", "x\x1b]52;c;?\x07y"},
      {"x\x1b]?\x07y", "x\x1b]?\x07y"},
      {"x\x1b]11;?;x\x07y", "x\x1b]11;?;x\x07y"},
      // Unfinished at the end.
      {"x\x1b", "x"},
      {"x\x1b[12", "x"},
      {"x\x1b]0;t", "x"},
      {"x\x1b]0;t\x1b", "x"},
      {"x\x1bPq#0", "x"},
      {"x\x1b[1\x7fy", "x"},
      {"x\x1b[1\x1b[2my", "x"},
      // String sequences end at BEL, at ST, or just before another ESC.
      {"x\x1b]0;t\x1b[1my", "x\x1b]0;t\x1b[1my"},
      {"x\x1b]0;t\x1b[5ny", "x\x1b]0;ty"},
      {"x\x1bP1$r\x1b\\y", "x\x1bP1$r\x1b\\y"},
      {"x\x1b_a\x07y", "x\x1b_a\x07y"},
      {"x\x1bX\x1b^z\x1b\\y", "x\x1bX\x1b^z\x1b\\y"},
      // Other escapes keep their whole character.
      {"a\x1b" "7b\x1b(Bc", "a\x1b" "7b\x1b(Bc"},
      {"a\x1b\xc3\xa9z", "a\x1b\xc3\xa9z"},
      // Invalid UTF-8 becomes U+FFFD.
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xe2\x82", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (unsigned char ch : c.backlog) shown += ch < 0x20 || ch >= 0x7f ? "\\x" + std::to_string(ch) : std::string(1, ch);
    EXPECT_EQ(replay(c.backlog), c.data) << shown;
  }
}

TEST(ReplayFilter, PrefixRestoresTheModesOfDroppedOutput) {
  const std::string fresh =
      "\x1b[?1l\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1049l\x1b[?2004l"
      "\x1b[?1007h";
  EXPECT_EQ(replay("hello", true), fresh + "hello");
  EXPECT_EQ(replay("hello", false), "hello");
  // No replay when nothing is left, even with a prefix built.
  EXPECT_EQ(replay("\x1b[6n", true), kNoReplay);
  EXPECT_EQ(replay("", true), kNoReplay);

  TerminalModeTracker every_mode_off;
  every_mode_off.alt_scroll = false;
  EXPECT_EQ(mode_restore_prefix(every_mode_off),
            "\x1b[?1l\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1007l\x1b[?1049l"
            "\x1b[?2004l");

  TerminalModeTracker mouse_1002 = every_mode_off;
  mouse_1002.mouse_mode = 1002;
  EXPECT_EQ(mode_restore_prefix(mouse_1002),
            "\x1b[?1l\x1b[?9l\x1b[?1000l\x1b[?1003l\x1b[?1006l\x1b[?1007l\x1b[?1049l\x1b[?2004l"
            "\x1b[?1002h");

  // Modes the tracker learnt from real bytes, all on.
  TerminalModeTracker on;
  track_terminal_modes(on, "\x1b[?1h\x1b[?1003h\x1b[?1006h\x1b[?47h\x1b[?2004h");
  EXPECT_EQ(replay("z", true, on),
            "\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1h\x1b[?1003h\x1b[?1006h\x1b[?1007h\x1b[?47h"
            "\x1b[?2004hz");
}

}  // namespace
}  // namespace quarlo
