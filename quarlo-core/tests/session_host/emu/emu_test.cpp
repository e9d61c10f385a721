// The terminal state machine: parser, text, cursor, editing, scrolling,
// attributes, character sets.
#include <gtest/gtest.h>

#include <random>

#include "lib/char_width.h"
#include "session_host/emu/emu_terminal.h"
#include "support/emu_dump.h"

namespace quarlo {
namespace {

using emu::Cell;
using emu::Color;
using emu::Terminal;
namespace flag = emu::flag;
using test::full_dump;
using test::row_text;
using test::screen_text;
using test::scrollback_text;

std::string row(const Terminal& t, long y) { return row_text(t.screen().line(y)); }
const Cell& cell(const Terminal& t, long y, std::size_t x) { return t.screen().line(y).cells[x]; }

// A stream that touches every part of the parser: multi-byte and broken
// UTF-8, wide and combining characters, parameters with sub-parameters,
// intermediates, OSC with both terminators, a DCS body, SOS/APC strings.
std::string rich_stream() {
  std::string s;
  s += "plain \x1b[1;31mbold red\x1b[0m \xc3\xa9t\xc3\xa9 e\xcc\x81 ";
  s += "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 ";                 // 中文 😀
  s += "bad:\xff\xc3(\xe2\x82 \xed\xa0\x80 end\r\n";                // invalid UTF-8
  s += "\x1b[38:2::10:20:30mrgb\x1b[48;5;200mbg\x1b[4:3mcurly\x1b[58;2;1;2;3mul\x1b[m\r\n";
  s += "\x1b]0;a title\x07\x1b]8;id=x;http://example.test/\x1b\\link\x1b]8;;\x1b\\\r\n";
  s += "\x1bP1$qm\x1b\\\x1bXsos\x1b\\\x1b_apc\x1b\\";
  s += "\x1b(0lqqk\x1b(B\x0e\x1b)0xx\x0f\r\n";
  s += "\x1b[5;10r\x1b[10;1Hscroll\n\n\x1b[r\x1b[2;5H\x1b[2@\x1b[3P\x1b[1X\x1b[L\x1b[M";
  s += "\x1b[3;3Hwide\xe4\xb8\xad\x1b[3;4H\x1b[K\x1b[7m\x1b[5b\x1b[27m";
  s += "\x1b[12;78H\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\r\n";           // wide at the margin
  s += "\x1b[?7l\x1b[13;75Hnowrapping\x1b[?7h";
  s += "\x1b[?1;1000;1006;2004h\x1b=\x1b[4h ins \x1b[4l\x1b[20h\n\x1b[20l";
  s += "\x1b[s\x1b[1;1H\x1b[u\x1b" "7\x1b[H\x1b" "8\x1bH\x1b[3g\x1b[0g\x1b[?5W\x1b[2I\x1b[Z";
  s += "\x1b[>1u\x1b[=5;2u\x1b[<u\x1b[ 5q\x1b]52;c;aGVsbG8=\x07";
  for (int i = 0; i < 30; ++i) s += "line " + std::to_string(i) + "\r\n";
  s += "\x1b[2J\x1b[3;3Hafter clear\x1b[?1049hon alt\x1b[?1049lback";
  return s;
}

TEST(EmuParser, SplittingTheStreamAnywhereGivesTheSameGrid) {
  const std::string s = rich_stream();
  Terminal whole(80, 24);
  whole.feed(s);
  const std::string expected = full_dump(whole);
  // The stream must have reached the end in one piece too.
  EXPECT_NE(screen_text(whole).find("after clear"), std::string::npos);
  EXPECT_EQ(row(whole, 2).substr(0, 12), "  after clea");

  for (std::size_t cut = 1; cut < s.size(); ++cut) {
    Terminal t(80, 24);
    t.feed(std::string_view(s).substr(0, cut));
    t.feed(std::string_view(s).substr(cut));
    ASSERT_EQ(full_dump(t), expected) << "cut at byte " << cut;
  }
  Terminal bytes(80, 24);
  for (char c : s) bytes.feed(std::string_view(&c, 1));
  EXPECT_EQ(full_dump(bytes), expected);
}

// Printable runs are scanned several bytes a step: a byte outside
// 0x20..0x7E at any place in a long run must end it there, exactly as when
// the bytes come one at a time.
TEST(EmuParser, AnyNonPrintableByteEndsAPrintableRunWhereItStands) {
  const struct {
    const char* what;
    std::string bytes;
  } stoppers[] = {
      {"NUL", std::string(1, '\0')}, {"unit separator", "\x1f"}, {"DEL", "\x7f"},
      {"line feed", "\n"},          {"escape", "\x1b[1m"},     {"UTF-8 lead", "\xc3\xa9"},
      {"stray continuation", "\x80"}, {"0xFF", "\xff"},
  };
  // Both ends of the printable range, so a scan that stops one short or
  // one late shows.
  const std::string run = " ~!}\"#|$%{&'z(A)*+,-./0123456789:;<=>?@";
  for (const auto& stop : stoppers) {
    for (std::size_t at = 0; at <= run.size(); ++at) {
      const std::string s = run.substr(0, at) + stop.bytes + run.substr(at);
      Terminal whole(80, 4);
      whole.feed(s);
      Terminal bytes(80, 4);
      for (char c : s) bytes.feed(std::string_view(&c, 1));
      ASSERT_EQ(full_dump(whole), full_dump(bytes)) << stop.what << " at " << at;
    }
  }
}

TEST(EmuParser, InvalidUtf8IsReplacedOncePerBrokenSequence) {
  struct Case {
    std::string in;
    std::string shown;
  } cases[] = {
      {"a\x80z", "a\xef\xbf\xbdz"},                                   // lone continuation
      {"a\xe2\x82z", "a\xef\xbf\xbdz"},                               // cut 3-byte form
      {"a\xc0\x80z", "a\xef\xbf\xbd\xef\xbf\xbdz"},                   // overlong: two bad bytes
      {"a\xed\xa0\x80z", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},   // surrogate
      {"a\xf5z", "a\xef\xbf\xbdz"},                                   // beyond U+10FFFF
      {"a\xe2\x82\x1b[1mz", "a\xef\xbf\xbdz"},                        // ESC breaks it
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},  // valid
  };
  for (const auto& c : cases) {
    Terminal t(20, 2);
    t.feed(c.in);
    EXPECT_EQ(row(t, 0), c.shown) << testing::PrintToString(c.in);
  }
}

TEST(EmuParser, HugeOscIsDroppedAndParametersSaturate) {
  Terminal t(20, 3);
  std::string big = "\x1b]0;" + std::string(emu::Parser::kMaxOscBytes + 10, 'x') + "\x07ok";
  t.feed(big);
  EXPECT_EQ(t.title(), "");
  EXPECT_EQ(row(t, 0), "ok");
  t.feed("\x1b]0;short\x07");
  EXPECT_EQ(t.title(), "short");
  // A cursor position far beyond the screen clamps; a huge count does not
  // wrap around into a small one.
  t.feed("\x1b[99999999;99999999H");
  EXPECT_EQ(t.cursor().x, 19);
  EXPECT_EQ(t.cursor().y, 2);
  t.feed("\x1b[1;65536H");
  EXPECT_EQ(t.cursor().x, 19);
}

TEST(EmuText, WideCharactersTakeTwoCellsAndMoveDownAtTheMargin) {
  Terminal t(10, 3);
  t.feed("ab\xe4\xb8\xad" "c");
  EXPECT_EQ(row(t, 0), "ab\xe4\xb8\xad" "c");
  EXPECT_TRUE(cell(t, 0, 2).has(flag::kWide));
  EXPECT_EQ(cell(t, 0, 2).ch, U'\u4E2D');
  EXPECT_TRUE(cell(t, 0, 3).has(flag::kWideSpacer));
  EXPECT_EQ(cell(t, 0, 4).ch, U'c');
  EXPECT_EQ(t.cursor().x, 5);

  // Column 9 is the last one: the wide character cannot fit there.
  t.feed("\r\n123456789\xe4\xb8\xad");
  EXPECT_TRUE(cell(t, 1, 9).has(flag::kLeadingWideSpacer));
  EXPECT_TRUE(cell(t, 1, 9).has(flag::kWrap));
  EXPECT_TRUE(cell(t, 2, 0).has(flag::kWide));
  EXPECT_TRUE(cell(t, 2, 1).has(flag::kWideSpacer));
  EXPECT_EQ(row(t, 1), "123456789");
  EXPECT_EQ(row(t, 2), "\xe4\xb8\xad");
  EXPECT_EQ(t.cursor().x, 2);
  EXPECT_EQ(t.cursor().y, 2);
}

TEST(EmuText, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  Terminal t(10, 2);
  t.feed("\xe4\xb8\xad\xe6\x96\x87");  // two wide characters, cells 0-3
  t.feed("\x1b[1;2Hx");                 // onto the spacer of the first
  EXPECT_EQ(row(t, 0), " x\xe6\x96\x87");
  EXPECT_FALSE(cell(t, 0, 0).has(flag::kWide));
  t.feed("\x1b[1;3Hy");                 // onto the first half of the second
  EXPECT_EQ(row(t, 0), " xy");
  EXPECT_FALSE(cell(t, 0, 3).has(flag::kWideSpacer));
  t.feed("\x1b[2;1H\xe4\xb8\xad\x1b[2;2H\x1b[1X");  // erase just the spacer
  EXPECT_EQ(row(t, 1), "");
}

TEST(EmuText, CombiningCharactersJoinThePreviousCell) {
  Terminal t(10, 2);
  t.feed("e\xcc\x81x\xe4\xb8\xad\xcc\x88");  // e + acute, x, 中 + diaeresis
  EXPECT_EQ(row(t, 0), "e\xcc\x81x\xe4\xb8\xad\xcc\x88");
  ASSERT_NE(t.screen().row(0).extra(0), nullptr);
  EXPECT_EQ(t.screen().row(0).extra(0)->zero_width, U"\u0301");
  ASSERT_NE(t.screen().row(0).extra(2), nullptr);  // on the wide cell, not its spacer
  EXPECT_EQ(t.cursor().x, 4);
  // Combining characters are bounded per cell.
  std::string many = "\r\na";
  for (int i = 0; i < 1000; ++i) many += "\xcc\x81";
  t.feed(many);
  EXPECT_EQ(t.screen().row(1).extra(0)->zero_width.size(), emu::kMaxZeroWidthPerCell);
  // Rewriting one cell with combining characters forever stays bounded.
  for (int i = 0; i < 5000; ++i) t.feed("\ra\xcc\x81");
  EXPECT_LE(t.screen().row(1).extras_held(), 20u);
}

TEST(EmuText, AutowrapSetsTheWrapFlagAndCanBeTurnedOff) {
  Terminal t(5, 3);
  t.feed("abcde");
  EXPECT_TRUE(t.cursor_pending_wrap());
  EXPECT_EQ(t.cursor().x, 4);
  EXPECT_FALSE(t.screen().row(0).wrapped());
  t.feed("f");
  EXPECT_TRUE(t.screen().row(0).wrapped());
  EXPECT_EQ(row(t, 1), "f");
  t.feed("\x1b[?7l\x1b[3;1Hvwxyz12");
  EXPECT_EQ(row(t, 2), "vwxy2");
  EXPECT_FALSE(t.screen().row(2).wrapped());
  // A carriage return cancels the pending wrap.
  t.feed("\x1b[?7h\x1b[1;1Habcde\rX");
  EXPECT_EQ(row(t, 0), "Xbcde");
}

TEST(EmuText, RepeatAndCharacterSets) {
  Terminal t(20, 3);
  t.feed("ab\x1b[3b|\x1b[2b");
  EXPECT_EQ(row(t, 0), "abbbb|||");
  t.feed("\r\n\x1b(0lqk\x1b(Bq");
  EXPECT_EQ(row(t, 1), "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90q");
  t.feed("\r\n\x1b)0a\x0eq\x0fq");
  EXPECT_EQ(row(t, 2), "a\xe2\x94\x80q");
  // REP after a control has nothing to repeat.
  t.feed("\x1b[3;1Hz\r\x1b[3b");
  EXPECT_EQ(row(t, 2), "z\xe2\x94\x80q");
}

TEST(EmuCursor, MotionTable) {
  struct Case {
    const char* seq;
    int x, y;
  } cases[] = {
      {"\x1b[5;10H", 9, 4},     {"\x1b[5;10H\x1b[2A", 9, 2}, {"\x1b[5;10H\x1b[99A", 9, 0},
      {"\x1b[5;10H\x1b[3B", 9, 7}, {"\x1b[5;10H\x1b[99B", 9, 9}, {"\x1b[5;10H\x1b[4C", 13, 4},
      {"\x1b[5;10H\x1b[99C", 19, 4}, {"\x1b[5;10H\x1b[4D", 5, 4}, {"\x1b[5;10H\x1b[2E", 0, 6},
      {"\x1b[5;10H\x1b[2F", 0, 2},  {"\x1b[5;10H\x1b[7G", 6, 4},   {"\x1b[5;10H\x1b[7`", 6, 4},
      {"\x1b[5;10H\x1b[8d", 9, 7},  {"\x1b[5;10H\x1b[2a", 11, 4},  {"\x1b[5;10H\x1b[2e", 9, 6},
      {"\x1b[3;4f", 3, 2},          {"\x1b[H", 0, 0},             {"\x1b[5;10H\x1b[I", 16, 4},
      {"\x1b[5;10H\x1b[2Z", 0, 4},  {"\x1b[5;3H\x1b[3I", 19, 4},   {"\x1b[5;10H\t", 16, 4},
      {"\x1b[5;10H\b\b", 7, 4},     {"\x1b[5;10H\x1b" "7\x1b[H\x1b" "8", 9, 4},
      {"\x1b[5;10H\x1b[s\x1b[H\x1b[u", 9, 4},
      // Inside a scrolling region, up and down stop at its margins.
      {"\x1b[3;6r\x1b[5;1H\x1b[9A", 0, 2}, {"\x1b[3;6r\x1b[4;1H\x1b[9B", 0, 5},
      // Origin mode makes positions relative to the region.
      {"\x1b[3;6r\x1b[?6h\x1b[2;2H", 1, 3}, {"\x1b[3;6r\x1b[?6h\x1b[9;1H", 0, 5},
      {"\x1b[2;2H\x1bM", 1, 0},     {"\x1b[2;2H\x1b" "D", 1, 2},   {"\x1b[2;2H\x1b" "E", 0, 2},
  };
  for (const auto& c : cases) {
    Terminal t(20, 10);
    t.feed(c.seq);
    EXPECT_EQ(t.cursor().x, c.x) << testing::PrintToString(std::string(c.seq));
    EXPECT_EQ(t.cursor().y, c.y) << testing::PrintToString(std::string(c.seq));
  }
}

TEST(EmuEditing, OperationsTable) {
  const std::string setup = "0123456789\r\nabcdefghij\r\nABCDEFGHIJ\r\nklmnopqrst\x1b[2;4H";
  struct Case {
    const char* seq;
    const char* rows;  // rows 0-3 joined by '|'
  } cases[] = {
      {"\x1b[2@", "0123456789|abc  defgh|ABCDEFGHIJ|klmnopqrst"},
      {"\x1b[99@", "0123456789|abc|ABCDEFGHIJ|klmnopqrst"},
      {"\x1b[2P", "0123456789|abcfghij|ABCDEFGHIJ|klmnopqrst"},
      {"\x1b[3X", "0123456789|abc   ghij|ABCDEFGHIJ|klmnopqrst"},
      {"\x1b[K", "0123456789|abc|ABCDEFGHIJ|klmnopqrst"},
      {"\x1b[1K", "0123456789|    efghij|ABCDEFGHIJ|klmnopqrst"},
      {"\x1b[2K", "0123456789||ABCDEFGHIJ|klmnopqrst"},
      {"\x1b[J", "0123456789|abc||"},
      {"\x1b[1J", "|    efghij|ABCDEFGHIJ|klmnopqrst"},
      {"\x1b[L", "0123456789||abcdefghij|ABCDEFGHIJ"},
      {"\x1b[2M", "0123456789|klmnopqrst||"},
      {"\x1b[2S", "ABCDEFGHIJ|klmnopqrst||"},
      {"\x1b[T", "|0123456789|abcdefghij|ABCDEFGHIJ"},
      {"\x1b[2;3r\x1b[2;1H\x1b[L", "0123456789||abcdefghij|klmnopqrst"},
      {"\x1b[2;3r\x1b[3;1H\x1b[S", "0123456789|ABCDEFGHIJ||klmnopqrst"},
      {"\x1b[2;3r\x1b[4;1H\x1b[L", "0123456789|abcdefghij|ABCDEFGHIJ|klmnopqrst"},
      {"\x1b[4h\x1b[2;2HXY\x1b[4l", "0123456789|aXYbcdefgh|ABCDEFGHIJ|klmnopqrst"},
      {"\x1b#8", "EEEEEEEEEE|EEEEEEEEEE|EEEEEEEEEE|EEEEEEEEEE"},
  };
  for (const auto& c : cases) {
    Terminal t(10, 4);
    t.feed(setup);
    t.feed(c.seq);
    std::string got;
    for (long y = 0; y < 4; ++y) got += (y ? "|" : "") + row(t, y);
    EXPECT_EQ(got, c.rows) << testing::PrintToString(std::string(c.seq));
  }
}

TEST(EmuEditing, ErasingUsesTheCurrentBackground) {
  Terminal t(6, 2);
  t.feed("abcdef\x1b[44m\x1b[1;3H\x1b[K");
  EXPECT_EQ(cell(t, 0, 1).bg, Color::default_bg());
  EXPECT_EQ(cell(t, 0, 2).bg, Color::named(4));
  EXPECT_EQ(cell(t, 0, 5).bg, Color::named(4));
  EXPECT_EQ(cell(t, 0, 5).ch, 0u);
  EXPECT_FALSE(emu::is_blank(cell(t, 0, 5)));  // a coloured background is not blank
}

TEST(EmuScrolling, EraseDisplayMovesTheUsedLinesIntoTheScrollback) {
  Terminal t(10, 6);
  t.feed("one\r\n\r\nthree\r\nfour");
  t.feed("\x1b[2J");
  // Rows down to the last one that shows anything, the blank one between
  // included; the blank rows below stay out.
  EXPECT_EQ(t.screen().scrollback(), 4u);
  EXPECT_EQ(scrollback_text(t), "one\n\nthree\nfour\n");
  EXPECT_EQ(screen_text(t), "\n\n\n\n\n\n");
  EXPECT_EQ(t.cursor().x, 4);  // the cursor does not move
  EXPECT_EQ(t.cursor().y, 3);
  // A blank screen adds nothing.
  t.feed("\x1b[2J");
  EXPECT_EQ(t.screen().scrollback(), 4u);
  // ED 3 empties the scrollback.
  t.feed("\x1b[3J");
  EXPECT_EQ(t.screen().scrollback(), 0u);
}

TEST(EmuScrolling, RegionScrollLeavesTheOtherLinesAlone) {
  Terminal t(10, 6);
  t.feed("r0\r\nr1\r\nr2\r\nr3\r\nr4\r\nr5");
  t.feed("\x1b[2;4r\x1b[4;1H\n\n");  // two line feeds at the region's bottom
  EXPECT_EQ(screen_text(t), "r0\nr3\n\n\nr4\nr5\n");
  EXPECT_EQ(t.screen().scrollback(), 0u);  // a region below the top keeps none
  t.feed("\x1b[2;4r\x1b[2;1H\x1bM");     // reverse index at the region's top
  EXPECT_EQ(screen_text(t), "r0\n\nr3\n\nr4\nr5\n");
  // A region that starts at the top sends its lines to the scrollback and
  // still leaves the rows below it alone.
  t.feed("\x1b[1;3r\x1b[3;1H\n");
  EXPECT_EQ(scrollback_text(t), "r0\n");
  EXPECT_EQ(screen_text(t), "\nr3\n\n\nr4\nr5\n");
  // DECSTBM with top >= bottom is refused.
  t.feed("\x1b[r\x1b[5;5r");
  EXPECT_EQ(t.scroll_top(), 0u);
  EXPECT_EQ(t.scroll_bottom(), 5u);
}

// Every way a new row comes in gives it the background in use at that
// moment, whatever background the row before it came in with.
TEST(EmuScrolling, NewRowsTakeTheBackgroundInUseEachTime) {
  const struct {
    const char* what;
    std::string setup;  // before the background changes
    std::string op;
    long row;           // where the new row is
  } cases[] = {
      {"line feed at the bottom", "\x1b[5;1H", "\n", 4},
      {"line feed at a top region's bottom", "\x1b[1;3r\x1b[3;1H", "\n", 2},
      {"line feed at an inner region's bottom", "\x1b[2;4r\x1b[4;1H", "\n", 3},
      {"scroll up", "", "\x1b[S", 4},
      {"scroll down", "", "\x1b[T", 0},
      {"reverse index at the top", "\x1b[1;1H", "\x1bM", 0},
      {"insert line", "\x1b[2;1H", "\x1b[L", 1},
      {"delete line", "\x1b[2;1H", "\x1b[M", 4},
  };
  const Color backgrounds[] = {Color::default_bg(), Color::named(1), Color::named(4), Color::default_bg(),
                               Color::indexed(200), Color::named(1)};
  const char* sgr[] = {"\x1b[49m", "\x1b[41m", "\x1b[44m", "\x1b[49m", "\x1b[48;5;200m", "\x1b[41m"};
  for (const auto& c : cases) {
    Terminal t(7, 5);
    t.feed("a\r\nb\r\nc\r\nd\r\ne" + c.setup);
    for (std::size_t i = 0; i < std::size(backgrounds); ++i) {
      t.feed(std::string(sgr[i]) + c.op);
      for (std::size_t x = 0; x < 7; ++x) {
        EXPECT_EQ(cell(t, c.row, x).bg, backgrounds[i]) << c.what << ", turn " << i << ", column " << x;
        EXPECT_EQ(cell(t, c.row, x).ch, 0u) << c.what;
      }
    }
  }
}

TEST(EmuScrolling, ScrollbackLimitCanBeLoweredAndRaisedAgain) {
  Terminal t(10, 3);
  for (int i = 0; i < 2100; ++i) t.feed("l" + std::to_string(i) + "\r\n");
  emu::Screen& s = t.main_screen();
  EXPECT_EQ(s.scrollback(), 2000u);  // the default limit
  EXPECT_EQ(row(t, -2000), "l98");
  s.set_scrollback_limit(5);
  EXPECT_EQ(s.scrollback(), 5u);
  EXPECT_EQ(row(t, -5), "l2093");  // the oldest left
  EXPECT_EQ(row(t, -1), "l2097");
  s.set_scrollback_limit(2000);
  for (int i = 0; i < 10; ++i) t.feed("m" + std::to_string(i) + "\r\n");
  EXPECT_EQ(s.scrollback(), 15u);
  EXPECT_EQ(row(t, -15), "l2093");
  EXPECT_EQ(screen_text(t), "m8\nm9\n\n");
  s.set_scrollback_limit(0);
  EXPECT_EQ(s.scrollback(), 0u);
  t.feed("a\r\nb\r\nc\r\nd");
  EXPECT_EQ(s.scrollback(), 0u);
  EXPECT_EQ(screen_text(t), "b\nc\nd\n");
}

TEST(EmuTabs, SetClearAndEveryEight) {
  Terminal t(30, 2);
  t.feed("\x1b[1;4H\x1bH\r\tA");  // a stop at column 3
  EXPECT_EQ(row(t, 0), "   A");
  t.feed("\x1b[3g\r\tB");         // none left: to the last column
  EXPECT_EQ(cell(t, 0, 29).ch, U'B');
  t.feed("\x1b[?5W\r\tC");        // back to every 8 columns
  EXPECT_EQ(cell(t, 0, 8).ch, U'C');
  t.feed("\x1b[1;9H\x1b[g\r\tD");  // clear the one at column 8
  EXPECT_EQ(cell(t, 0, 16).ch, U'D');
}

TEST(EmuAttributes, SgrTable) {
  struct Case {
    const char* seq;
    Color fg, bg;
    std::uint16_t attrs;
  } cases[] = {
      {"\x1b[1m", Color::default_fg(), Color::default_bg(), flag::kBold},
      {"\x1b[1;2;3m", Color::default_fg(), Color::default_bg(), flag::kBold | flag::kDim | flag::kItalic},
      {"\x1b[1;2m\x1b[22m", Color::default_fg(), Color::default_bg(), 0},
      {"\x1b[7;8;9m", Color::default_fg(), Color::default_bg(), flag::kInverse | flag::kHidden | flag::kStrikeout},
      {"\x1b[7;8;9;27;28;29m", Color::default_fg(), Color::default_bg(), 0},
      {"\x1b[4m", Color::default_fg(), Color::default_bg(), 1 << flag::kUnderlineShift},
      {"\x1b[21m", Color::default_fg(), Color::default_bg(), 2 << flag::kUnderlineShift},
      {"\x1b[4:3m", Color::default_fg(), Color::default_bg(), 3 << flag::kUnderlineShift},
      {"\x1b[4:4m", Color::default_fg(), Color::default_bg(), 4 << flag::kUnderlineShift},
      {"\x1b[4:5m", Color::default_fg(), Color::default_bg(), 5 << flag::kUnderlineShift},
      {"\x1b[4:3m\x1b[4:0m", Color::default_fg(), Color::default_bg(), 0},
      {"\x1b[4m\x1b[24m", Color::default_fg(), Color::default_bg(), 0},
      {"\x1b[31;42m", Color::named(1), Color::named(2), 0},
      {"\x1b[97;104m", Color::named(15), Color::named(12), 0},
      {"\x1b[38;5;1m", Color::indexed(1), Color::default_bg(), 0},
      {"\x1b[38;5;200;48;5;17m", Color::indexed(200), Color::indexed(17), 0},
      {"\x1b[38;2;1;2;3m", Color::rgb(1, 2, 3), Color::default_bg(), 0},
      {"\x1b[38:2:1:2:3m", Color::rgb(1, 2, 3), Color::default_bg(), 0},
      {"\x1b[38:2::1:2:3m", Color::rgb(1, 2, 3), Color::default_bg(), 0},
      {"\x1b[48:5:9m", Color::default_fg(), Color::indexed(9), 0},
      {"\x1b[38;2;1;2;3;1m", Color::rgb(1, 2, 3), Color::default_bg(), flag::kBold},
      {"\x1b[38;5;300m", Color::default_fg(), Color::default_bg(), 0},
      {"\x1b[31;41m\x1b[39;49m", Color::default_fg(), Color::default_bg(), 0},
      {"\x1b[1;31m\x1b[0m", Color::default_fg(), Color::default_bg(), 0},
      {"\x1b[1;31m\x1b[m", Color::default_fg(), Color::default_bg(), 0},
      {"\x1b[5;6m", Color::default_fg(), Color::default_bg(), 0},  // blink is not kept
  };
  for (const auto& c : cases) {
    Terminal t(10, 1);
    t.feed(c.seq);
    t.feed("x");
    const Cell& x = cell(t, 0, 0);
    SCOPED_TRACE(testing::PrintToString(std::string(c.seq)));
    EXPECT_EQ(x.fg, c.fg);
    EXPECT_EQ(x.bg, c.bg);
    EXPECT_EQ(x.flags & flag::kAttributes, c.attrs);
  }
  Terminal t(10, 1);
  t.feed("\x1b[58;5;3mu\x1b[59mv");
  ASSERT_NE(t.screen().row(0).extra(0), nullptr);
  EXPECT_TRUE(t.screen().row(0).extra(0)->has_underline_color);
  EXPECT_EQ(t.screen().row(0).extra(0)->underline_color, Color::indexed(3));
  EXPECT_EQ(t.screen().row(0).extra(1), nullptr);
}

TEST(EmuCharWidth, Table) {
  struct Case {
    char32_t cp;
    int w;
  } cases[] = {{U'a', 1},       {U'\u00e9', 1}, {U'\u0301', 0}, {U'\u200d', 0},
               {U'\u4e2d', 2},  {U'\uff21', 2}, {U'\U0001F600', 2}, {U'\u0007', 0},
               {U'\u0085', 0},  {U'\u00ad', 1}, {U'\ufe0f', 0}, {U'\u1100', 2}};
  for (const auto& c : cases) EXPECT_EQ(char_width(c.cp), c.w) << std::hex << static_cast<std::uint32_t>(c.cp);
  EXPECT_EQ(text_width("a\xe4\xb8\xad" "e\xcc\x81"), 4u);
  EXPECT_EQ(text_width("\xff"), 1u);
}

// Arbitrary bytes never crash the state machine and never break its shape:
// deterministic, so a failure reproduces.
TEST(EmuFuzz, RandomBytesKeepTheGridConsistentAndBounded) {
  std::mt19937 rng(20240601);
  const std::string pieces[] = {"\x1b[", "\x1b]", "\x1bP", "\x1b", ";", ":", "?", ">", "=", "<",
                                "\x1b\\", "\x07", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xcc\x81",
                                "\r\n", "\x1b[?1049h", "\x1b[?1049l", "\x1b" "c", "\x1b[2J",
                                "\x1b[3J", "\x1b#8", "1", "9", "0", "m", "H", "J", "K", "r", "b",
                                "@", "P", "L", "M", "S", "T", "X", "h", "l", "u", "t", "n", "c"};
  for (int round = 0; round < 40; ++round) {
    std::uint16_t cols = static_cast<std::uint16_t>(1 + rng() % 30);
    std::uint16_t rows = static_cast<std::uint16_t>(1 + rng() % 12);
    Terminal t(cols, rows);
    for (int step = 0; step < 400; ++step) {
      std::string chunk;
      int n = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) {
        if (rng() % 3 == 0) chunk += static_cast<char>(rng() % 256);
        else chunk += pieces[rng() % std::size(pieces)];
      }
      t.feed(chunk);
      if (rng() % 50 == 0) {
        t.resize(static_cast<std::uint16_t>(1 + rng() % 30), static_cast<std::uint16_t>(1 + rng() % 12));
      }
      const emu::Screen& s = t.screen();
      ASSERT_LT(t.cursor().x, t.cols());
      ASSERT_LT(t.cursor().y, t.rows());
      ASSERT_LE(s.scrollback(), s.scrollback_limit());
      const emu::Screen* screens[] = {&t.main_screen(), &t.alt_screen()};
      for (const emu::Screen* scr : screens) {
        ASSERT_EQ(scr->cols(), t.cols());
        for (long y = -static_cast<long>(scr->scrollback()); y < scr->rows(); ++y) {
          const emu::Row& r = scr->line(y);
          ASSERT_EQ(r.cells.size(), t.cols());
          ASSERT_LE(r.extras_held(), std::max<std::size_t>(16, 2u * t.cols()) + 1);
          for (std::size_t x = 0; x < r.cells.size(); ++x) {
            const Cell& c = r.cells[x];
            if (c.has(flag::kWide)) {
              ASSERT_LT(x + 1, r.cells.size());
              ASSERT_TRUE(r.cells[x + 1].has(flag::kWideSpacer)) << "row " << y << " col " << x;
            }
            if (c.has(flag::kWideSpacer)) {
              ASSERT_GT(x, 0u);
              ASSERT_TRUE(r.cells[x - 1].has(flag::kWide)) << "row " << y << " col " << x;
            }
            if (c.has(flag::kWrap)) {
              ASSERT_EQ(x + 1, r.cells.size());
            }
          }
        }
      }
    }
    EXPECT_LE(t.events()->take_reply_bytes().size(), emu::EmulatorEvents::kMaxReplyBytes);
  }
}

}  // namespace
}  // namespace quarlo
