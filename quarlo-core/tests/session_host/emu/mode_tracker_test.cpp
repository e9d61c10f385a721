// The terminal mode tracker that the output hub keeps for late viewers.
#include <gtest/gtest.h>

#include <vector>

#include "session_host/emu/mode_tracker.h"

namespace quarlo {
namespace {

TerminalModeTracker feed_all(const std::vector<std::string>& chunks) {
  TerminalModeTracker t;
  for (const auto& c : chunks) track_terminal_modes(t, c);
  return t;
}

// Everything a reader sees, for comparing trackers.
std::string state(const TerminalModeTracker& t) {
  return std::to_string(t.mouse_mode.value_or(0)) + "/" + std::to_string(t.alt_screen.value_or(0)) +
         "/" + std::to_string(t.cursor_keys) + std::to_string(t.sgr_mouse) +
         std::to_string(t.alt_scroll) + std::to_string(t.bracketed_paste);
}

TEST(ModeTracker, StartsWithOnlyAlternateScrollOn) {
  TerminalModeTracker t;
  EXPECT_FALSE(t.mouse_mode);
  EXPECT_FALSE(t.alt_screen);
  EXPECT_FALSE(t.cursor_keys);
  EXPECT_FALSE(t.sgr_mouse);
  EXPECT_TRUE(t.alt_scroll);
  EXPECT_FALSE(t.bracketed_paste);
}

TEST(ModeTracker, EdgeCases) {
  auto t = feed_all({"\x1b", "[?10", "49h"});
  EXPECT_EQ(t.alt_screen, 1049);

  t = feed_all({"\x1b[?1000;1006h"});
  EXPECT_EQ(t.mouse_mode, 1000);
  EXPECT_TRUE(t.sgr_mouse);

  t = feed_all({"\x1b[?1002h\x1b[?1000l"});
  EXPECT_FALSE(t.mouse_mode);

  t = feed_all({"\x1b[?47h\x1b[?1049l"});
  EXPECT_FALSE(t.alt_screen);
  t = feed_all({"\x1b[?47h"});
  EXPECT_EQ(t.alt_screen, 47);
  t = feed_all({"\x1b[?1047h"});
  EXPECT_EQ(t.alt_screen, 1047);
  t = feed_all({"\x1b[?9h"});
  EXPECT_EQ(t.mouse_mode, 9);

  const std::string fresh = state(TerminalModeTracker{});
  EXPECT_EQ(state(feed_all({"\x1b[?25l\x1b[4h\x1b[?1049$p\x1b[>1h"})), fresh);
  EXPECT_EQ(state(feed_all({"\x1b[?10\x18" "49h"})), fresh);
  EXPECT_EQ(state(feed_all({"\x1b[?10\x1a" "49h"})), fresh);
  EXPECT_EQ(state(feed_all({"\x1b[?99999h"})), fresh);
  EXPECT_EQ(state(feed_all({"\x1b[?h"})), fresh);
  EXPECT_EQ(state(feed_all({"\x1b[?1049x"})), fresh);
  EXPECT_EQ(state(feed_all({"\x9b?1049h"})), fresh);  // 8-bit CSI is not followed
  EXPECT_EQ(state(feed_all({"\x1b]0;\x1b[?2004h"})), state(feed_all({"\x1b[?2004h"})));

  // Seventeen parameters: the first sixteen apply, the seventeenth is not
  // collected.
  std::string seq = "\x1b[?";
  for (int i = 0; i < 15; ++i) seq += "0;";
  seq += "2004;1h";  // 2004 is the 16th, 1 the 17th
  t = feed_all({seq});
  EXPECT_TRUE(t.bracketed_paste);
  EXPECT_FALSE(t.cursor_keys);

  t = feed_all({"\x1b[?1;1000;1006;2004;1049h\x1b[?1007l", "\x1b", "c"});
  EXPECT_EQ(state(t), fresh);
  EXPECT_TRUE(t.alt_scroll);

  // The last of several mouse or screen parameters wins; an empty one is 0.
  t = feed_all({"\x1b[?1000;;1003;1049;47h"});
  EXPECT_EQ(t.mouse_mode, 1003);
  EXPECT_EQ(t.alt_screen, 47);
  // Intermediates and other private markers skip the sequence.
  EXPECT_EQ(state(feed_all({"\x1b[?1 h\x1b[?<1h"})), fresh);
  // Controls inside leave the sequence running.
  t = feed_all({"\x1b[?1\n0\r06h"});
  EXPECT_TRUE(t.sgr_mouse);
}

TEST(ModeTracker, AnySplitOfAStreamGivesTheSameModes) {
  const std::string s =
      "text\x1b[?1h\x1b[?1000;1006h more\x1b[?1049h\x1b]2;t\x07\x1b[?2004h\x1b[?1007l"
      "\x1b[?1000l\x1b[?1002h\x1b[1;2r\x1b[?47l\x1b[?1049h";
  const std::string whole = state(feed_all({s}));
  EXPECT_EQ(whole, "1002/1049/1101");
  for (std::size_t a = 0; a < s.size(); ++a)
    for (std::size_t b = a; b < s.size(); b += 3)
      ASSERT_EQ(state(feed_all({s.substr(0, a), s.substr(a, b - a), s.substr(b)})), whole)
          << a << "," << b;
}

}  // namespace
}  // namespace quarlo
