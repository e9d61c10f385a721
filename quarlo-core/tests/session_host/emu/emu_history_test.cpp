// The history layer above the terminal state machine: which lines enter the
// store and when, what throws them away, the line numbering of history
// reads, history_position through every operation, and the store's buffers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "session_host/emu/emu.h"
#include "session_host/emu/emu_history.h"

namespace quarlo {
namespace {

using emu::Emulator;

std::string numbered_lines(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i < to; ++i) out += prefix + std::to_string(i) + "\r\n";
  return out;
}

// The history lines a client can be shown, oldest first.
std::vector<std::string> history_lines(const Emulator& e) {
  auto page = e.read_history(0, static_cast<std::uint32_t>(e.history_available()));
  return page.lines;
}

std::vector<std::string> expected_lines(int from, int to, const std::string& prefix = "line ") {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// ---- the store ----

TEST(OffsetQueue, KeepsOrderAcrossWrapGrowthAndShrink) {
  emu::OffsetQueue q;
  std::vector<std::uint64_t> model;
  std::size_t front = 0;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    q.push_back(i * 3);
    model.push_back(i * 3);
    // Pop two of every three so the ring's head keeps moving.
    if (i % 3 != 0) {
      q.pop_front();
      ++front;
    }
    ASSERT_EQ(q.size(), model.size() - front);
    ASSERT_EQ(q.front(), model[front]);
    ASSERT_EQ(q[q.size() - 1], model.back());
  }
  q.subtract(3);
  q.shrink_to_fit();
  EXPECT_EQ(q.capacity(), q.size());
  for (std::size_t i = 0; i < q.size(); ++i) ASSERT_EQ(q[i], model[front + i] - 3) << i;
  while (!q.empty()) q.pop_front();
  q.shrink_to_fit();
  EXPECT_EQ(q.capacity(), 0u);
}

TEST(HistoryStore, DropsOldestLinesAndRemovesDeadBytesOnlyAtHalfTheText) {
  emu::HistoryStore s;
  auto add = [&](const std::string& text) { s.begin_line() += text; };
  for (int i = 0; i < 10; ++i) add("line-" + std::to_string(i) + std::string(90, 'x'));
  s.trim_after_capture(10);
  ASSERT_EQ(s.size(), 10u);
  EXPECT_EQ(s.dead_bytes(), 0u);
  const std::size_t line_size = s.line(0).size();
  EXPECT_EQ(s.line(3), "line-3" + std::string(90, 'x'));

  // Over the limit: the oldest leave, their bytes stay until they are half.
  add("line-10" + std::string(89, 'x'));
  add("line-11" + std::string(89, 'x'));
  s.trim_after_capture(10);
  ASSERT_EQ(s.size(), 10u);
  EXPECT_EQ(s.line(0).substr(0, 7), "line-2x");
  EXPECT_EQ(s.line(9).substr(0, 7), "line-11");
  EXPECT_EQ(s.dead_bytes(), 2 * line_size);
  for (int i = 12; i < 15; ++i) {
    add("line-" + std::to_string(i) + std::string(89, 'x'));
    s.trim_after_capture(10);
  }
  EXPECT_EQ(s.dead_bytes(), 5 * line_size);  // 5 of 15 lines: still below half
  for (int i = 15; i < 20; ++i) {
    add("line-" + std::to_string(i) + std::string(89, 'x'));
    s.trim_after_capture(10);
  }
  // At 10 dead lines of 20 they were removed, offsets moved with them.
  EXPECT_EQ(s.dead_bytes(), 0u);
  EXPECT_EQ(s.text().size(), 10 * line_size);
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_EQ(s.line(i).substr(0, 7), "line-" + std::to_string(10 + i)) << i;

  s.clear();
  EXPECT_EQ(s.size(), 0u);
  EXPECT_LE(s.memory_bytes(), sizeof(std::string));  // only the small-string buffer
}

TEST(HistoryStore, IdleCompactionRemovesWasteBeyond64KiBAndAQuarter) {
  emu::HistoryStore s;
  const std::string body(999, 'y');
  for (int i = 0; i < 200; ++i) s.begin_line() += body + "\n";
  s.trim_after_capture(150);  // 50 KB dead: below half, kept
  ASSERT_EQ(s.dead_bytes(), 50000u);
  std::size_t before = s.memory_bytes();
  ASSERT_GT(s.text().capacity() - (s.text().size() - s.dead_bytes()), 65536u);
  s.compact();
  EXPECT_EQ(s.dead_bytes(), 0u);
  EXPECT_EQ(s.text().size(), 150000u);
  EXPECT_EQ(s.text().capacity(), 150000u);
  EXPECT_LT(s.memory_bytes(), before);
  EXPECT_EQ(s.line(149), body + "\n");

  // Little waste: nothing moves.
  emu::HistoryStore t;
  for (int i = 0; i < 20; ++i) t.begin_line() += body;
  t.trim_after_capture(15);
  std::size_t dead = t.dead_bytes(), cap = t.text().capacity();
  t.compact();
  EXPECT_EQ(t.dead_bytes(), dead);
  EXPECT_EQ(t.text().capacity(), cap);
}

// ---- capture ----

TEST(EmulatorHistory, GridKeepsItsNewestLinesAndTheStoreTheRestStyled) {
  Emulator e(80, 24);
  EXPECT_EQ(e.grid_keep(), 24u);
  e.feed(numbered_lines(0, 30));
  // 7 lines left the screen: all still in the grid.
  EXPECT_EQ(e.terminal().main_screen().scrollback(), 7u);
  EXPECT_EQ(e.history_store().size(), 0u);
  EXPECT_EQ(e.history_position(), 7u);

  e.feed("\x1b[1;31mred\x1b[0m plain\r\n");
  e.feed(numbered_lines(31, 100));
  EXPECT_EQ(e.terminal().main_screen().scrollback(), 24u);
  EXPECT_EQ(e.history_store().size(), 53u);
  EXPECT_EQ(e.history_position(), 77u);
  EXPECT_EQ(e.history_store().line(0), "line 0");
  EXPECT_EQ(e.history_store().line(30), "\x1b[0;1;38;5;1mred\x1b[0m plain");

  auto want = expected_lines(0, 77);
  want[30] = "red plain";
  EXPECT_EQ(history_lines(e), want);
  EXPECT_EQ(e.history_available(), 77u);
}

TEST(EmulatorHistory, OnlyTheNewest2000LinesAreKept) {
  Emulator e(80, 24);
  e.feed(numbered_lines(0, 2500));
  EXPECT_EQ(e.history_position(), 2477u);
  EXPECT_EQ(e.history_available(), 2000u);
  EXPECT_LE(e.history_store().size(), 2000u);
  EXPECT_EQ(history_lines(e), expected_lines(477, 2477));
  auto page = e.read_history(2000, 2);
  EXPECT_EQ(page.total, 2024u);
  EXPECT_EQ(page.lines, expected_lines(2477, 2479));  // the screen's top rows follow

  std::string repaint = e.render_snapshot(Emulator::kAllHistory, false);
  EXPECT_NE(repaint.find("line 477\r\nline 478\r\n"), std::string::npos);
  EXPECT_EQ(repaint.find("line 476\r\n"), std::string::npos);
}

TEST(EmulatorHistory, AlternateScreenMovesTheScrollbackIntoTheStoreAndAddsNothing) {
  Emulator e(80, 24);
  e.feed(numbered_lines(0, 100));
  e.feed("\x1b[44m coloured \x1b[0m\r\n");
  const auto before = history_lines(e);
  const std::uint64_t position = e.history_position();
  ASSERT_EQ(before.size(), 78u);
  ASSERT_GT(e.terminal().main_screen().scrollback(), 0u);

  e.feed("\x1b[?1049h");
  EXPECT_TRUE(e.modes().alt_screen);
  EXPECT_EQ(e.terminal().main_screen().scrollback(), 0u);
  EXPECT_EQ(e.history_store().size(), 78u);
  EXPECT_EQ(history_lines(e), before);
  EXPECT_EQ(e.history_position(), position);

  // Lines scrolling off the alternate screen are lost.
  e.feed(numbered_lines(0, 60, "alt "));
  EXPECT_EQ(history_lines(e), before);
  EXPECT_EQ(e.history_position(), position);
  auto page = e.read_history(78, 1);
  EXPECT_EQ(page.total, 78u + 24u);
  EXPECT_EQ(page.lines, std::vector<std::string>{"alt 37"});

  e.feed("\x1b[?1049l");
  EXPECT_FALSE(e.modes().alt_screen);
  EXPECT_EQ(e.terminal().main_screen().scrollback(), 0u);
  EXPECT_EQ(history_lines(e), before);
  EXPECT_EQ(e.history_position(), position);
  EXPECT_EQ(e.history_epoch(), 0u);

  // Back on the main screen history grows again from where it was.
  e.feed("\x1b[24;1H" + numbered_lines(200, 230));
  EXPECT_EQ(e.history_position(), position + 30);
  auto after = history_lines(e);
  ASSERT_EQ(after.size(), 108u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
}

TEST(EmulatorHistory, EraseSavedLinesEmptiesHistoryOnlyOnTheMainScreen) {
  Emulator e(80, 24);
  e.feed(numbered_lines(0, 100));
  const std::uint64_t position = e.history_position();

  e.feed("\x1b[3J");
  EXPECT_EQ(e.history_available(), 0u);
  EXPECT_EQ(e.history_store().size(), 0u);
  EXPECT_EQ(e.terminal().main_screen().scrollback(), 0u);
  EXPECT_EQ(e.history_epoch(), 1u);
  EXPECT_EQ(e.history_position(), position);
  EXPECT_EQ(e.read_history(0, 100).total, 24u);
  EXPECT_EQ(e.read_history(0, 1).lines, std::vector<std::string>{"line 77"});
  e.feed(numbered_lines(100, 103));
  EXPECT_EQ(e.history_position(), position + 3);

  Emulator a(80, 24);
  a.feed(numbered_lines(0, 100) + "\x1b[?1049h");
  const auto before = history_lines(a);
  const std::uint64_t apos = a.history_position();
  a.feed("\x1b[3J");
  EXPECT_EQ(history_lines(a), before);
  EXPECT_EQ(a.history_epoch(), 0u);
  EXPECT_EQ(a.history_position(), apos);
}

TEST(EmulatorHistory, FullResetEmptiesHistoryAndKeepsThePosition) {
  for (bool on_alt : {false, true}) {
    SCOPED_TRACE(on_alt ? "alternate screen" : "main screen");
    Emulator e(80, 24);
    e.feed(numbered_lines(0, 100));
    if (on_alt) {
      // Narrowing under the alternate screen gives the main screen
      // scrollback again; it was never counted, and a reset drops it.
      for (int i = 0; i < 24; ++i) e.feed(std::string(60, 'w') + "\r\n");
      e.feed("\x1b[?1049h" + numbered_lines(0, 5, "alt "));
      e.resize(20, 24);
      ASSERT_GT(e.terminal().main_screen().scrollback(), 0u);
    }
    const std::uint64_t position = e.history_position();
    e.feed("\x1b" "c");
    EXPECT_FALSE(e.modes().alt_screen);
    EXPECT_EQ(e.history_available(), 0u);
    EXPECT_EQ(e.history_store().size(), 0u);
    EXPECT_EQ(e.history_epoch(), 1u);
    EXPECT_EQ(e.history_position(), position);
    EXPECT_EQ(e.terminal().main_screen().scrollback(), 0u);
    EXPECT_EQ(e.screen_text(), std::string(24, '\n'));
    e.feed("\x1b" "c");
    EXPECT_EQ(e.history_epoch(), 2u);
    EXPECT_EQ(e.history_position(), position);
  }
}

TEST(EmulatorHistory, ResizesKeepTheHistoryPosition) {
  // Long lines so that a change of width changes how many rows they take.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "row " + std::to_string(i) + " " + std::string(i % 150, '=') + "\r\n";
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {
      {80, 10}, {80, 60}, {37, 60}, {200, 60}, {200, 5}, {13, 300}, {80, 24}, {1, 1}, {80, 24}};
  for (bool on_alt : {false, true}) {
    SCOPED_TRACE(on_alt ? "alternate screen" : "main screen");
    Emulator e(80, 24);
    e.feed(text);
    if (on_alt) e.feed("\x1b[?1049h");
    for (auto [c, r] : sizes) {
      SCOPED_TRACE(std::to_string(c) + "x" + std::to_string(r));
      const std::uint64_t position = e.history_position();
      e.resize(c, r);
      EXPECT_EQ(e.size().cols, c);
      EXPECT_EQ(e.size().rows, r);
      EXPECT_EQ(e.history_position(), position);
      EXPECT_LE(e.history_available(), 2000u);
      // Nothing above what the grid keeps stays in it (the main screen is
      // not captured while the alternate one shows).
      if (!on_alt) {
        EXPECT_LE(e.terminal().main_screen().scrollback(),
                  std::max<std::uint64_t>(e.grid_keep(), r));
      }
      // Scrolling after the resize counts from the same number.
      e.feed("\x1b[" + std::to_string(r) + ";1H\r\n\r\n");
      EXPECT_EQ(e.history_position(), position + (on_alt ? 0 : 2));
    }
  }
}

TEST(EmulatorHistory, ReflowThatMakesScrollbackOnAFreshScreenKeepsPositionZero) {
  Emulator e(80, 24);
  for (int i = 0; i < 24; ++i) e.feed(std::string(80, static_cast<char>('a' + i)));
  ASSERT_EQ(e.history_position(), 0u);
  e.resize(40, 24);  // every full row becomes two
  EXPECT_EQ(e.terminal().main_screen().scrollback(), 24u);
  EXPECT_EQ(e.history_position(), 0u);
  e.feed("\r\n\r\n\r\n");
  EXPECT_EQ(e.history_position(), 3u);
  EXPECT_EQ(e.history_available(), 27u);
}

TEST(EmulatorHistory, GridKeepFollowsTheLargestHeightUpTo200) {
  Emulator e(80, 24);
  EXPECT_EQ(e.grid_keep(), 24u);
  e.resize(80, 50);
  EXPECT_EQ(e.grid_keep(), 50u);
  e.resize(80, 10);
  EXPECT_EQ(e.grid_keep(), 50u);
  e.resize(80, 300);
  EXPECT_EQ(e.grid_keep(), 200u);
  Emulator big(80, 500);
  EXPECT_EQ(big.grid_keep(), 200u);
  // A screen taller than grid_keep keeps a screenful of scrollback.
  big.feed(numbered_lines(0, 1200));
  EXPECT_EQ(big.terminal().main_screen().scrollback(), 500u);
  EXPECT_EQ(big.history_store().size(), 201u);
}

// ---- reads ----

TEST(EmulatorHistory, ReadHistoryNumbersHistoryBeforeScreenRows) {
  Emulator e(40, 5);
  e.feed("\x1b[31mred\x1b[0m\x1b[41m    \x1b[0m\r\n");  // a trailing coloured background
  e.feed("plain  \t\r\n");
  e.feed(numbered_lines(0, 14));
  e.feed("\x1b[2mdim\x1b[0m\u00a0\u3000");
  // 12 lines left the screen: 7 stored, 5 in the grid.
  ASSERT_EQ(e.history_store().size(), 7u);
  ASSERT_EQ(e.terminal().main_screen().scrollback(), 5u);
  ASSERT_NE(e.history_store().line(0).find("\x1b[0;48;5;1m    "), std::string::npos);

  std::vector<std::string> all = {"red", "plain"};
  for (auto& l : expected_lines(0, 10)) all.push_back(l);
  for (auto& l : expected_lines(10, 14)) all.push_back(l);
  all.push_back("dim");
  auto page = e.read_history(0, 100);
  EXPECT_EQ(page.total, 17u);
  EXPECT_EQ(page.lines, all);

  struct Case {
    std::uint64_t from;
    std::uint32_t count;
    std::size_t first, n;
  };
  for (Case c : std::initializer_list<Case>{{0, 0, 0, 0},
                                            {17, 5, 0, 0},
                                            {18, 5, 0, 0},
                                            {~0ull, 5, 0, 0},
                                            {5, 3, 5, 3},
                                            {6, 2, 6, 2},  // last stored, first grid line
                                            {11, 3, 11, 3},
                                            {15, 10, 15, 2},
                                            {0, 10000, 0, 17},
                                            {3, ~0u, 3, 14}}) {
    SCOPED_TRACE(std::to_string(c.from) + "+" + std::to_string(c.count));
    auto p = e.read_history(c.from, c.count);
    EXPECT_EQ(p.total, 17u);
    EXPECT_EQ(p.lines, std::vector<std::string>(all.begin() + static_cast<long>(c.first),
                                                all.begin() + static_cast<long>(c.first + c.n)));
  }
}

TEST(EmulatorHistory, ReadHistoryReturnsAtMost5000Lines) {
  Emulator e(20, 1000);
  e.feed(numbered_lines(0, 4000));
  auto page = e.read_history(0, 10000);
  EXPECT_EQ(page.total, 3000u);
  EXPECT_EQ(page.lines.size(), 3000u);
  EXPECT_EQ(page.lines.front(), "line 1001");
  EXPECT_EQ(page.lines[1999], "line 3000");
  EXPECT_EQ(page.lines[2000], "line 3001");
  EXPECT_EQ(page.lines[2998], "line 3999");
  EXPECT_EQ(page.lines[2999], "");
}

// A deterministic mix of output, alternate-screen switches, erases, resets and
// resizes: the invariants hold after every step.
TEST(EmulatorHistory, InvariantsHoldThroughRandomOperations) {
  std::mt19937 rng(7);
  Emulator e(50, 12);
  std::uint64_t last_position = 0, last_epoch = 0;
  for (int step = 0; step < 1200; ++step) {
    switch (rng() % 12) {
      case 0: e.feed("\x1b[?1049h"); break;
      case 1: e.feed("\x1b[?1049l"); break;
      case 2:
        if (rng() % 8 == 0) e.feed("\x1b[3J");
        break;
      case 3:
        if (rng() % 20 == 0) e.feed("\x1b" "c");
        break;
      case 4:
        e.resize(static_cast<std::uint16_t>(1 + rng() % 120), static_cast<std::uint16_t>(1 + rng() % 60));
        break;
      case 5: e.feed("\x1b[2J"); break;
      case 6: {
        e.compact_history();
        // What is left after idle upkeep is little, or small beside the text.
        const auto& s = e.history_store();
        std::size_t waste = s.text().capacity() - (s.text().size() - s.dead_bytes());
        ASSERT_TRUE(waste <= 65536 || waste <= s.text().size() / 4) << waste;
        break;
      }
      default: {
        int n = static_cast<int>(rng() % 40);
        std::string s;
        for (int i = 0; i < n; ++i)
          s += "\x1b[3" + std::to_string(rng() % 8) + "m" + std::string(rng() % 150, 'x') + "\r\n";
        e.feed(s);
      }
    }
    const auto& main = e.terminal().main_screen();
    ASSERT_GE(e.history_position(), last_position) << step;
    ASSERT_GE(e.history_epoch(), last_epoch);
    last_position = e.history_position();
    last_epoch = e.history_epoch();
    ASSERT_LE(e.history_store().size(), 2000u);
    ASSERT_LE(e.history_available(), 2000u);
    if (!e.modes().alt_screen) {
      ASSERT_LE(main.scrollback(), std::max<std::uint64_t>(e.grid_keep(), e.size().rows));
    }
    auto page = e.read_history(0, 5000);
    ASSERT_EQ(page.total, e.history_available() + e.size().rows);
    ASSERT_EQ(page.lines.size(), page.total);
  }
}

TEST(EmulatorHistory, RepliesGoToTheEventSink) {
  Emulator e(80, 24);
  e.feed("\x1b[3;7H\x1b[6n\x1b]52;c;aGVsbG8=\x07");
  EXPECT_EQ(e.event_sink()->take_reply_bytes(), "\x1b[3;7R");
  EXPECT_EQ(e.event_sink()->take_clipboard_texts(), std::vector<std::string>{"hello"});
  EXPECT_EQ(e.cursor().col, 6);
  EXPECT_EQ(e.cursor().row, 2);
}

}  // namespace
}  // namespace quarlo
