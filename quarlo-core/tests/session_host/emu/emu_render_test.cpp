// Styled and plain lines, the repaint with its size cap and fallbacks, the
// modes object, and repainting one emulator's snapshot into another over the
// recorded program outputs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "lib/json_record.h"
#include "session_host/emu/emu.h"
#include "session_host/emu/emu_render.h"
#include "support/emu_dump.h"
#include "support/emu_fixtures.h"

namespace quarlo {
namespace {

using emu::Cell;
using emu::Color;
using emu::Emulator;
using emu::Row;
namespace flag = emu::flag;

const std::string kPreamble = "\x1b]8;;\x1b\\\x1b[?1049l\x1b[0m\x1b[H\x1b[2J";

std::string styled(const Row& r) {
  std::string out;
  emu::styled_line(r, out);
  return out;
}
std::string plain(const Row& r) {
  std::string out = "kept:";
  emu::plain_line(r, out);
  EXPECT_EQ(out.substr(0, 5), "kept:");  // appends, never touches what was there
  return out.substr(5);
}

Row make_row(std::size_t cols) {
  Row r;
  r.reset(cols, Cell{});
  return r;
}
Cell ch(char32_t c, Color fg = Color::default_fg(), Color bg = Color::default_bg(),
        std::uint16_t flags = 0) {
  Cell cell;
  cell.ch = c;
  cell.fg = fg;
  cell.bg = bg;
  cell.flags = flags;
  return cell;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The mode passes and keypad of a new emulator, and the tail every repaint
// of a new emulator ends with.
const std::string kDefaultModes =
    "\x1b[?2004l\x1b[?1l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1004l\x1b[?1006l"
    "\x1b[?1007h\x1b>";
const std::string kDefaultTail = kDefaultModes + "\x1b[0m\x1b[1;1H\x1b[?25h";

// Text that fills `cols` cells of one row with exactly `bytes` bytes of UTF-8
// (base characters of 1 to 4 bytes, each followed by up to 16 combining
// marks of 2 to 4 bytes). With `colour`, every cell's colour differs from the
// previous one's, which costs the styled form a sequence per cell.
std::string text_of_size(std::size_t bytes, std::size_t cols, bool colour = false) {
  static const char* kBase[] = {"", "a", "\u00e9", "\u20ac", "\U0001D41A"};
  static const char* kMark[] = {"", "", "\u0301", "\u20d0", "\U000E0100"};
  std::string out;
  std::size_t left = bytes;
  for (std::size_t i = 0; i < cols; ++i) {
    std::size_t cells_after = cols - i - 1;
    std::size_t alloc = std::min<std::size_t>(68, left - cells_after);
    std::size_t base = alloc <= 4 ? alloc : (alloc - 4 == 1 ? 3 : 4);
    if (colour) out += i % 2 ? "\x1b[32m" : "\x1b[31m";
    out += kBase[base];
    std::size_t marks = alloc - base;
    while (marks > 0) {
      std::size_t m = marks <= 4 ? marks : (marks - 4 == 1 ? 3 : 4);
      out += kMark[m];
      marks -= m;
    }
    left -= alloc;
  }
  EXPECT_EQ(left, 0u) << "cannot fit " << bytes << " bytes into " << cols << " cells";
  return out;
}

// ---- lines ----

TEST(SgrColorParams, GivesParametersForEveryKindOfColour) {
  const std::tuple<Color, unsigned, std::string> cases[] = {
      {Color::named(0), 38, ";38;5;0"},
      {Color::named(1), 38, ";38;5;1"},
      {Color::named(15), 48, ";48;5;15"},
      {Color::named(Color::kDimBlack), 38, ";38;5;0"},
      {Color::named(Color::kDimBlack + 7), 48, ";48;5;7"},
      {Color::indexed(0), 38, ";38;5;0"},
      {Color::indexed(200), 48, ";48;5;200"},
      {Color::rgb(0, 7, 255), 38, ";38;2;0;7;255"},
      {Color::rgb(10, 100, 9), 48, ";48;2;10;100;9"},
      {Color::default_fg(), 38, ""},
      {Color::default_bg(), 48, ""},
      {Color::named(Color::kCursor), 38, ""},
      {Color::named(Color::kBrightForeground), 38, ""},
      {Color::named(Color::kDimForeground), 38, ""},
  };
  for (const auto& [c, base, want] : cases) {
    std::string out = "x";
    emu::sgr_color_params(c, base, out);
    EXPECT_EQ(out, "x" + want) << want;
  }
}

TEST(StyledLine, BoldRedThenPlainMatchesTheReferenceExample) {
  Emulator e(20, 2);
  e.feed("\x1b[1;31mab\x1b[0mc");
  EXPECT_EQ(styled(e.terminal().screen().row(0)), "\x1b[0;1;38;5;1mab\x1b[0mc");
  EXPECT_EQ(styled(e.terminal().screen().row(1)), "");
}

TEST(StyledLine, CasesTable) {
  const Color red = Color::named(1);
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, Cell>> cells;  // column, cell; others blank
    std::string want;
  };
  Cell wrap_space = ch(U' ');
  wrap_space.flags = flag::kWrap;
  Cell coloured_fg_space = ch(U' ', red);
  const std::uint16_t all_attrs = flag::kBold | flag::kDim | flag::kItalic | flag::kInverse |
                                  flag::kHidden | flag::kStrikeout |
                                  (static_cast<std::uint16_t>(emu::Underline::Curly) << flag::kUnderlineShift);
  const std::vector<Case> cases = {
      {"blank line", {}, ""},
      {"plain text keeps no sequence", {{0, ch(U'h')}, {1, ch(U'i')}}, "hi"},
      {"NUL inside the line is a space", {{0, ch(U'a')}, {2, ch(U'b')}}, "a b"},
      {"trailing default spaces dropped, foreground ignored",
       {{0, ch(U'a')}, {1, ch(U' ')}, {2, coloured_fg_space}},
       "a"},
      {"trailing coloured background kept",
       {{0, ch(U'a')}, {1, ch(U' ', Color::default_fg(), red)}, {2, ch(U' ', Color::default_fg(), red)}},
       "a\x1b[0;48;5;1m  \x1b[0m"},
      {"a wrap flag makes the last cell count", {{0, ch(U'a')}, {7, wrap_space}}, "a       "},
      {"every attribute in order, underline style as 4",
       {{0, ch(U'x', Color::rgb(1, 2, 3), Color::indexed(99), all_attrs)}},
       "\x1b[0;1;2;3;7;8;9;4;38;2;1;2;3;48;5;99mx\x1b[0m"},
      {"one sequence per change of style",
       {{0, ch(U'a', red)}, {1, ch(U'b', red)}, {2, ch(U'c')}, {3, ch(U'd', red)}},
       "\x1b[0;38;5;1mab\x1b[0mc\x1b[0;38;5;1md\x1b[0m"},
      {"same colour of another kind is another style",
       {{0, ch(U'a', Color::named(1))}, {1, ch(U'b', Color::indexed(1))}},
       "\x1b[0;38;5;1ma\x1b[0;38;5;1mb\x1b[0m"},
      {"wide character written once",
       {{0, ch(U'\u4e2d', red, Color::default_bg(), flag::kWide)},
        {1, ch(0, red, Color::default_bg(), flag::kWideSpacer)},
        {2, ch(U'z')}},
       "\x1b[0;38;5;1m\u4e2d\x1b[0mz"},
      {"leading wide spacer is a space",
       {{0, ch(U'a')}, {7, ch(0, Color::default_fg(), Color::default_bg(), flag::kLeadingWideSpacer | flag::kWrap)}},
       "a       "},
  };
  for (const Case& c : cases) {
    Row r = make_row(8);
    for (const auto& [col, cell] : c.cells) r.cells[col] = cell;
    EXPECT_EQ(styled(r), c.want) << c.what;
  }

  // Zero-width characters follow their base; an underline colour alone makes
  // a cell count.
  Row r = make_row(6);
  r.cells[0] = ch(U'e');
  r.make_extra(0).zero_width = U"\u0301\u0302";
  r.make_extra(3).has_underline_color = true;
  EXPECT_EQ(styled(r), "e\u0301\u0302   ");
}

// A line of plain text with one different cell at every column: the run
// before it ends there and the one after it starts again.
TEST(StyledLine, OneDifferentCellAnywhereInALongRunEndsTheRunThere) {
  constexpr std::size_t kCols = 80;
  struct Breaker {
    const char* what;
    Cell cell;
    bool zero_width;
    std::string text;  // as written inside the line
    std::string after; // what brings the style back before the plain rest
  };
  const std::vector<Breaker> breakers = {
      {"other foreground", ch(U'b', Color::named(1)), false, "\x1b[0;38;5;1mb", "\x1b[0m"},
      {"other background", ch(U'b', Color::default_fg(), Color::indexed(4)), false,
       "\x1b[0;48;5;4mb", "\x1b[0m"},
      {"bold", ch(U'b', Color::default_fg(), Color::default_bg(), flag::kBold), false, "\x1b[0;1mb",
       "\x1b[0m"},
      {"never written", ch(0), false, " ", ""},
      {"beyond ASCII", ch(U'\u00e9'), false, "\u00e9", ""},
      {"with a combining mark", ch(U'e'), true, "e\u0301", ""},
  };
  for (const Breaker& b : breakers) {
    for (std::size_t at = 0; at < kCols; ++at) {
      Row r = make_row(kCols);
      for (std::size_t x = 0; x < kCols; ++x) r.cells[x] = ch(static_cast<char32_t>('!' + x % 90));
      r.cells[at] = b.cell;
      if (b.zero_width) r.make_extra(at).zero_width = U"\u0301";
      std::string want;
      for (std::size_t x = 0; x < at; ++x) want += static_cast<char>('!' + x % 90);
      const bool trimmed = at + 1 == kCols && emu::is_blank(b.cell);
      if (!trimmed) want += b.text;
      if (at + 1 < kCols || !trimmed) want += b.after;
      for (std::size_t x = at + 1; x < kCols; ++x) want += static_cast<char>('!' + x % 90);
      EXPECT_EQ(styled(r), want) << b.what << " at column " << at;
    }
  }
}

// Trailing blank cells are left out of a styled line; a cell that only
// looks blank is kept, wherever it stands among them.
TEST(StyledLine, OnlyTrulyBlankCellsAreTrimmedFromTheEnd) {
  const struct {
    const char* what;
    Cell last;
    std::string tail;  // what a blank cell and this one add to "ab"
    bool mark = false;  // a combining mark on it
  } cases[] = {
      {"never written", ch(0), ""},
      {"space", ch(U' '), ""},
      {"space in another foreground", ch(U' ', Color::named(2)), ""},
      {"space on another background", ch(U' ', Color::default_fg(), Color::named(4)),
       " \x1b[0;48;5;4m \x1b[0m"},
      {"NUL underlined", ch(0, Color::default_fg(), Color::default_bg(), static_cast<std::uint16_t>(1u << flag::kUnderlineShift)),
       " \x1b[0;4m \x1b[0m"},
      {"wrapped space", ch(U' ', Color::default_fg(), Color::default_bg(), flag::kWrap), "  "},
      {"'!'", ch(U'!'), " !"},
      {"U+0120", ch(U'\u0120'), " \u0120"},
      {"U+0100", ch(U'\u0100'), " \u0100"},
      {"space with a combining mark", ch(U' '), "  \u0301", true},
  };
  for (const auto& c : cases) {
    for (std::size_t cols : {4, 9, 80}) {
      for (std::size_t at = 3; at < cols; ++at) {
        Row r = make_row(cols);
        r.cells[0] = ch(U'a');
        r.cells[1] = ch(U'b');
        r.cells[at] = c.last;
        if (c.mark) r.make_extra(at).zero_width = U"\u0301";
        const std::string want = c.tail.empty() ? "ab" : "ab" + std::string(at - 3, ' ') + c.tail;
        EXPECT_EQ(styled(r), want) << c.what << " at " << at << " of " << cols;
      }
    }
  }
}

TEST(PlainLine, CasesTable) {
  Row r = make_row(10);
  r.cells[0] = ch(U'\u4e2d', Color::named(1), Color::default_bg(), flag::kWide);
  r.cells[1] = ch(0, Color::named(1), Color::default_bg(), flag::kWideSpacer);
  r.cells[3] = ch(U'b', Color::default_fg(), Color::named(2));
  r.cells[4] = ch(U'\u00a0');
  r.cells[5] = ch(U'\u3000', Color::default_fg(), Color::default_bg(), flag::kWide);
  r.cells[6] = ch(0, Color::default_fg(), Color::default_bg(), flag::kWideSpacer);
  r.cells[7] = ch(U' ', Color::default_fg(), Color::named(4));
  r.cells[9] = ch(0, Color::default_fg(), Color::default_bg(), flag::kLeadingWideSpacer | flag::kWrap);
  EXPECT_EQ(plain(r), "\u4e2d b");

  // A combining mark on a trailing space keeps it; the leading wide spacer
  // is left out, not made a space.
  r.make_extra(7).zero_width = U"\u0301";
  EXPECT_EQ(plain(r), "\u4e2d b\u00a0\u3000 \u0301");
  EXPECT_EQ(plain(make_row(5)), "");
}

TEST(StripCsi, RemovesControlSequencesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[0;1;38;5;1mab\x1b[0mc", "abc"},
      {"no sequences", "no sequences"},
      {"a\x1b]8;;\x1b\\b", "a\x1b]8;;\x1b\\b"},  // ESC not followed by [ stays
      {"a\x1b[12;", "a"},                       // unfinished: to the end
      {"\x1b[?25hx\x1b[2K", "x"},
      {"\x1b", "\x1b"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    emu::strip_csi(in, out);
    EXPECT_EQ(out, want);
  }
}

// ---- modes and screen text ----

TEST(EmulatorModes, JsonObjectHasTenSortedBooleans) {
  Emulator e(80, 24);
  EXPECT_EQ(json::dump(e.modes_json()),
            R"({"alt":false,"appCursor":false,"appKeypad":false,"bracketedPaste":false,)"
            R"("cursorVisible":true,"focus":false,"mouseClick":false,"mouseDrag":false,)"
            R"("mouseMotion":false,"mouseSgr":false})");
  const std::pair<const char*, const char*> cases[] = {
      {"\x1b[?1049h", "alt"},          {"\x1b[?1h", "appCursor"},
      {"\x1b=", "appKeypad"},          {"\x1b[?2004h", "bracketedPaste"},
      {"\x1b[?1004h", "focus"},        {"\x1b[?1000h", "mouseClick"},
      {"\x1b[?1002h", "mouseDrag"},    {"\x1b[?1003h", "mouseMotion"},
      {"\x1b[?1006h", "mouseSgr"},     {"\x1b[?47h\x1b[?1047h", ""},
  };
  for (const auto& [seq, key] : cases) {
    Emulator m(80, 24);
    m.feed(seq);
    auto j = m.modes_json();
    ASSERT_EQ(j.size(), 10u);
    for (auto it = j.begin(); it != j.end(); ++it)
      EXPECT_EQ(it.value().get<bool>(), it.key() == key || it.key() == "cursorVisible")
          << seq << " " << it.key();
  }
  Emulator h(80, 24);
  h.feed("\x1b[?25l");
  EXPECT_FALSE(h.modes_json()["cursorVisible"].get<bool>());
}

// ---- repaint ----

TEST(Repaint, NewEmulatorRepaintIsExact) {
  Emulator e(80, 24);
  std::string rows;
  for (int j = 1; j <= 24; ++j) rows += "\x1b[" + std::to_string(j) + ";1H\x1b[2K";
  EXPECT_EQ(kPreamble.size(), 26u);
  EXPECT_EQ(e.render_snapshot(0, false), kPreamble + rows + kDefaultTail);
  EXPECT_EQ(e.render_snapshot(0, true), kPreamble + "\x1b[3J" + rows + kDefaultTail);
  // History asked for but none there: the blank lines still come.
  EXPECT_EQ(e.render_snapshot(Emulator::kAllHistory, false),
            kPreamble + repeat("\r\n", 23) + rows + kDefaultTail);
  EXPECT_EQ(e.render_repaint(0, false, false, false), kPreamble + rows + kDefaultTail);
}

TEST(Repaint, RestoresModesKeypadCursorAndItsVisibility) {
  Emulator e(10, 4);
  e.feed("\x1b[?2004h\x1b[?1h\x1b[?1003h\x1b[?1002h\x1b[?1006h\x1b[?1007l\x1b=\x1b[?25l");
  e.feed("\x1b[31mhi\x1b[4;6H");
  std::string want = kPreamble + "\x1b[1;1H\x1b[2K\x1b[0;38;5;1mhi\x1b[0m" +
                     "\x1b[2;1H\x1b[2K\x1b[3;1H\x1b[2K\x1b[4;1H\x1b[2K" +
                     "\x1b[?1000l\x1b[?1003l\x1b[?1004l\x1b[?1007l" +
                     "\x1b[?2004h\x1b[?1h\x1b[?1002h\x1b[?1006h" + "\x1b=\x1b[0m\x1b[4;6H\x1b[?25l";
  EXPECT_EQ(e.render_snapshot(0, false), want);
  // The plain attempt is the same without the colours.
  auto p = e.render_repaint(0, false, false, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->find("\x1b[0;"), std::string::npos);
  EXPECT_NE(p->find("\x1b[1;1H\x1b[2Khi\x1b[2;1H"), std::string::npos);
}

TEST(Repaint, HistoryComesOldestFirstThenPushesIntoTheClientScrollback) {
  Emulator e(80, 24);
  e.feed("\x1b[1mbold\x1b[0m\r\n");
  for (int i = 1; i < 100; ++i) e.feed("line " + std::to_string(i) + "\r\n");
  // 77 lines scrolled off: 53 stored, 24 in the grid. Ask for lines of both.
  ASSERT_EQ(e.history_store().size(), 53u);
  std::string history;
  for (int i = 47; i < 77; ++i) history += "line " + std::to_string(i) + "\r\n";
  std::string screen;
  for (int j = 0; j < 24; ++j) {
    screen += "\x1b[" + std::to_string(j + 1) + ";1H\x1b[2K";
    if (j < 23) screen += "line " + std::to_string(77 + j);
  }
  EXPECT_EQ(e.render_snapshot(30, false),
            kPreamble + history + repeat("\r\n", 23) + screen +
                "\x1b[?2004l\x1b[?1l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1004l\x1b[?1006l"
                "\x1b[?1007h\x1b>\x1b[0m\x1b[24;1H\x1b[?25h");
  std::string all = e.render_snapshot(Emulator::kAllHistory, true);
  const std::string start = kPreamble + "\x1b[3J\x1b[0;1mbold\x1b[0m\r\nline 1\r\n";
  EXPECT_EQ(all.substr(0, start.size()), start);
}

TEST(Repaint, AlternateScreenHasNoHistoryAndSwitchesScreens) {
  Emulator e(80, 24);
  e.feed(repeat("text\r\n", 100) + "\x1b[?1049h\x1b[5;3Halt");
  ASSERT_GT(e.history_available(), 0u);
  std::string r = e.render_snapshot(Emulator::kAllHistory, false);
  const std::string start = kPreamble + "\x1b[?1049h\x1b[H\x1b[2J\x1b[1;1H";
  EXPECT_EQ(r.substr(0, start.size()), start);
  EXPECT_EQ(r.find("\r\n"), std::string::npos);
  EXPECT_EQ(r.find("text"), std::string::npos);
  EXPECT_NE(r.find("\x1b[5;1H\x1b[2K  alt\x1b[6;1H"), std::string::npos);
  EXPECT_EQ(r, e.render_snapshot(0, false));
}

// The history part of a repaint is bounded: lines are taken newest first
// while the sizes so far (each plus CR LF) and the next one stay below
// 65535, and the first one that does not fit ends the walk.
TEST(Repaint, HistoryBudgetTakesOnlyTheNewestLinesThatFit) {
  struct Case {
    const char* what;
    std::size_t big;  // bytes of the big line
    int later;        // lines after the big one ("new", "n0", ...) that left the screen
    bool big_taken;
  };
  // Two rows: the grid keeps the two newest history lines, older ones are
  // stored, so `later` 0 and 1 keep the big line in the grid, 3 stores it.
  const Case cases[] = {
      {"alone, over the budget", 65535, 0, false},
      {"alone, largest that fits", 65534, 0, true},
      {"beside one small line, largest that fits", 65529, 1, true},
      {"beside one small line, one byte more", 65530, 1, false},
      {"stored, beside three small lines, largest that fits", 65521, 3, true},
      {"stored, one byte more", 65522, 3, false},
      {"stored, over the budget", 65535, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Emulator e(1000, 2);
    std::string big = text_of_size(c.big, 1000);
    std::vector<std::string> later;
    if (c.later > 0) later.push_back("new");
    for (int i = 0; i + 1 < c.later; ++i) later.push_back("n" + std::to_string(i));
    std::string input = "old\r\n" + big + "\r\n";
    for (const auto& l : later) input += l + "\r\n";
    e.feed(input + "scr\r\nlast");
    ASSERT_EQ(e.history_available(), 2u + later.size());
    ASSERT_EQ(e.history_store().size(), later.size());
    if (c.later == 3) {
      ASSERT_EQ(e.history_store().line(1).size(), c.big);
    } else {
      std::string s = styled(e.terminal().main_screen().line(-static_cast<long>(later.size()) - 1));
      ASSERT_EQ(s.size(), c.big);
    }

    std::string want_history;
    if (c.big_taken) want_history = big + "\r\n";
    for (const auto& l : later) want_history += l + "\r\n";
    std::string r = e.render_snapshot(Emulator::kAllHistory, false);
    const std::string want =
        kPreamble + want_history + "\r\n\x1b[1;1H\x1b[2Kscr\x1b[2;1H\x1b[2Klast\x1b[?";
    ASSERT_EQ(r.substr(0, want.size()), want) << r.substr(0, 60);
    EXPECT_EQ(r.find("old"), std::string::npos);
  }
}

// Screens that are large in bytes: rows of `row_bytes` bytes each in
// 1000 columns.
std::string big_rows(const std::vector<std::size_t>& sizes, bool colour) {
  std::string out;
  for (std::size_t j = 0; j < sizes.size(); ++j) {
    if (j) out += "\r\n";
    out += text_of_size(sizes[j], 1000, colour) + "\x1b[0m";
  }
  return out;
}
std::string big_rows(std::size_t rows, std::size_t row_bytes, bool colour) {
  return big_rows(std::vector<std::size_t>(rows, row_bytes), colour);
}
std::string row_prefix(std::size_t j) { return "\x1b[" + std::to_string(j) + ";1H\x1b[2K"; }

TEST(Repaint, OverTheCapFallsBackAlongTheChain) {
  const std::size_t cap = emu::kRepaintCap;
  ASSERT_EQ(cap, 1044480u);

  // Styled with history would exceed the cap; without history it fits.
  {
    Emulator e(1000, 16);
    e.feed(text_of_size(50000, 1000) + "\r\n" + big_rows(16, 64000, false) + "\x1b[H\x1b[35mX\x1b[0m");
    ASSERT_EQ(e.history_available(), 1u);
    EXPECT_FALSE(e.render_repaint(Emulator::kAllHistory, false, true, false));
    auto styled = e.render_repaint(0, false, true, false);
    ASSERT_TRUE(styled);
    EXPECT_EQ(e.render_snapshot(Emulator::kAllHistory, false), *styled);
    EXPECT_NE(styled->find("\x1b[0;38;5;5mX\x1b[0m"), std::string::npos);
    EXPECT_LE(styled->size(), cap);
  }
  // Styled rows exceed the cap; plain ones fit.
  {
    Emulator e(1000, 16);
    e.feed(big_rows(16, 60000, true));
    EXPECT_FALSE(e.render_repaint(0, false, true, false));
    auto p = e.render_repaint(0, false, false, false);
    ASSERT_TRUE(p);
    EXPECT_EQ(e.render_snapshot(Emulator::kAllHistory, false), *p);
    EXPECT_EQ(p->find("\x1b[0;"), std::string::npos);
    EXPECT_NE(p->find("\x1b[16;1H\x1b[2K"), std::string::npos);
    EXPECT_TRUE(p->ends_with(kDefaultModes + "\x1b[0m\x1b[16;1000H\x1b[?25h"));
  }
  // Plain rows exceed it too: the rows that fit, then the tail. The last row
  // would fit under the cap itself, but not with the room kept for the tail.
  {
    std::vector<std::size_t> sizes(16, 64000);
    std::size_t upto16 = kPreamble.size() + 4;  // with ESC [ 3 J
    for (std::size_t j = 1; j <= 16; ++j) upto16 += row_prefix(j).size() + 64000;
    const std::size_t last = cap - upto16 - row_prefix(17).size() - 100;
    sizes.push_back(last);
    Emulator e(1000, 17);
    e.feed(big_rows(sizes, false) + "\x1b[?2004h\x1b=\x1b[?25l\x1b[3;4H");
    EXPECT_FALSE(e.render_repaint(0, true, false, false));
    auto t = e.render_repaint(0, true, false, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(e.render_snapshot(0, true), *t);
    EXPECT_LE(t->size(), cap);
    EXPECT_NE(t->find(row_prefix(16)), std::string::npos);
    EXPECT_EQ(t->find("\x1b[17;1H"), std::string::npos);
    const std::string tail =
        "\x1b[?1l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1004l\x1b[?1006l\x1b[?2004h\x1b[?1007h"
        "\x1b=\x1b[0m\x1b[3;4H\x1b[?25l";
    EXPECT_TRUE(t->ends_with(tail));
    EXPECT_EQ(t->substr(0, 30), kPreamble + "\x1b[3J");
  }
}

// ---- round trip ----

// A row's styled form without trailing default spaces: a space on the last
// cell counts while it carries the wrap flag, and wrap flags are not part of
// a repaint.
std::string styled_unwrapped(const Row& r) {
  std::string s = styled(r);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::vector<std::string> shown_history(const Emulator& e) {
  return e.read_history(0, static_cast<std::uint32_t>(e.history_available())).lines;
}

void expect_same_after_repaint(const Emulator& a, const std::string& where) {
  SCOPED_TRACE(where);
  std::string snapshot = a.render_snapshot(Emulator::kAllHistory, false);
  ASSERT_FALSE(snapshot.empty());
  Emulator b(a.size().cols, a.size().rows);
  test::feed_unevenly(snapshot, [&](std::string_view chunk) { b.feed(chunk); });
  EXPECT_EQ(b.screen_text(), a.screen_text());
  EXPECT_EQ(json::dump(b.modes_json()), json::dump(a.modes_json()));
  EXPECT_EQ(b.cursor().col, a.cursor().col);
  EXPECT_EQ(b.cursor().row, a.cursor().row);
  for (std::size_t y = 0; y < a.size().rows; ++y)
    EXPECT_EQ(styled_unwrapped(b.terminal().screen().row(y)),
              styled_unwrapped(a.terminal().screen().row(y)))
        << y;
  // The history the repaint carried is the newest of the first one's. Lines
  // captured at a greater width wrap in the second terminal, and white space
  // at the wrap points is trimmed, so the texts are compared without it.
  auto ha = shown_history(a), hb = shown_history(b);
  if (a.modes().alt_screen) {
    EXPECT_TRUE(hb.empty());
    return;
  }
  if (!ha.empty()) {
    EXPECT_FALSE(hb.empty());
  }
  auto squeeze = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
      for (char c : l)
        if (c != ' ') out += c;
    return out;
  };
  std::string sa = squeeze(ha), sb = squeeze(hb);
  EXPECT_TRUE(sa.ends_with(sb)) << sb.size() << " of " << sa.size();
}

TEST(Repaint, SnapshotRepaintedIntoASecondEmulatorReproducesTheScreen) {
  auto fixtures = test::emu_fixtures();
  ASSERT_GE(fixtures.size(), 9u);
  for (const test::EmuFixture& f : fixtures) {
    std::string bytes = test::read_emu_fixture(f.name + ".bin");
    ASSERT_FALSE(bytes.empty()) << f.name;
    Emulator a(f.cols, f.rows);
    test::feed_unevenly(bytes, [&](std::string_view chunk) { a.feed(chunk); });
    // The emulator's own screen text is what tmux showed. (After a resize
    // it can differ: lines captured into the store are text and no longer
    // come back into the grid when the screen widens or grows.)
    EXPECT_EQ(a.screen_text(), test::read_emu_fixture(f.name + ".txt")) << f.name;
    expect_same_after_repaint(a, f.name);
    for (auto [c, r] : f.resizes) {
      a.resize(c, r);
      expect_same_after_repaint(a, f.name + "@" + std::to_string(c) + "x" + std::to_string(r));
    }
  }
  // A long coloured session: more history than one repaint carries.
  Emulator a(80, 24);
  const std::string ls = test::read_emu_fixture("ls_color.bin");
  for (int i = 0; i < 60; ++i) a.feed(ls);
  ASSERT_EQ(a.history_available(), 2000u);
  expect_same_after_repaint(a, "ls_color x60");
  Emulator b(80, 24);
  b.feed(a.render_snapshot(Emulator::kAllHistory, false));
  EXPECT_GT(b.history_available(), 100u);
  EXPECT_LT(b.history_available(), 2000u);
}

}  // namespace
}  // namespace quarlo

namespace quarlo {
namespace {

// What a host holds back at the end of a read so that the stream's offset
// never falls inside a sequence: the bytes of whatever is unfinished, when
// it started in the bytes given.
TEST(EmulatorUnfinishedTail, CountsTheBytesOfWhatIsCutAtTheEnd) {
  struct Case {
    std::string before;  // fed earlier, not part of the bytes given
    std::string fed;
    std::size_t tail;
  };
  const std::vector<Case> cases = {
      {"", "plain text", 0},
      {"", "ab\x1b[31mcd", 0},
      {"", "ab\x1b", 1},
      {"", "ab\x1b[3", 3},
      {"", "ab\x1b[31;4", 6},
      {"", "x\x1b]0;title", 9},
      {"", "x\x1b]0;title\x1b", 1},     // the ESC that ends the string
      {"", "x\x1b]0;title\x1b\\y", 0},
      {"", "caf\xc3", 1},
      {"", "\xe2\x82", 2},
      {"", "\xf0\x9f\x98", 3},
      {"", "caf\xc3\xa9", 0},
      {"\x1b]0;long ", "title", 0},    // began before: nothing to hold
      {"\x1b[", "3", 0},
  };
  for (const auto& c : cases) {
    emu::Emulator e(80, 24);
    e.feed(c.before);
    e.feed(c.fed);
    EXPECT_EQ(e.unfinished_tail(c.fed), c.tail) << testing::PrintToString(c.before + c.fed);
  }
}

}  // namespace
}  // namespace quarlo
