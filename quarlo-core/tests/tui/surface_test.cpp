// The surface: what a flush writes (nothing for an unchanged frame, one
// move, one SGR change and the cell for one changed cell), the SGR codes of
// each colour, and, with the emulator standing in for the terminal, that
// what it writes reproduces every cell of random frames.
#include "tui/term/surface.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "lib/utf8.h"
#include "session_host/emu/emu_terminal.h"
#include "support/emu_dump.h"

namespace quarlo::cli::tui {
namespace {

std::string flushed(Surface& s) {
  std::string out;
  s.flush(out);
  return out;
}

void paint_sample(Buffer& b) {
  b.set_string(0, 0, "Header", Style{}.with_bold().with_fg(color::kCyan));
  b.set_string(2, 1, "日本 é", Style{}.with_fg(color::kGreen));
  b.set_string(0, 3, "▀▀", Style{}.with_fg(Color::palette(16)).with_bg(Color::palette(231)));
  // Last, so the pen is back at the default after a flush.
  b.set_string(0, 4, "plain row", {});
}

TEST(Surface, UnchangedFrameWritesNothing) {
  Surface s(20, 5);
  paint_sample(s.begin_frame(20, 5));
  EXPECT_FALSE(flushed(s).empty());
  paint_sample(s.begin_frame(20, 5));
  EXPECT_EQ(flushed(s), "");
  paint_sample(s.begin_frame(20, 5));
  EXPECT_EQ(flushed(s), "");
}

TEST(Surface, OneChangedCellIsOneMoveAtMostOneSgrAndTheCell) {
  const struct {
    std::uint16_t x, y;
    std::string text;
    Style style;
    std::string want;
  } cases[] = {
      // Same style as the pen left by the frame before: no SGR at all.
      {4, 2, "X", {}, "\x1b[3;5HX"},
      {1, 0, "E", Style{}.with_bold().with_fg(color::kCyan), "\x1b[1;2H\x1b[1;36mE"},
      {10, 4, "r", Style{}.with_fg(color::kRed), "\x1b[5;11H\x1b[31mr"},
      {9, 1, "x", Style{}.with_fg(color::kDarkGray).with_reversed(), "\x1b[2;10H\x1b[7;90mx"},
  };
  for (const auto& c : cases) {
    Surface s(20, 5);
    paint_sample(s.begin_frame(20, 5));
    (void)flushed(s);
    Buffer& b = s.begin_frame(20, 5);
    paint_sample(b);
    b.set_string(c.x, c.y, c.text, c.style);
    EXPECT_EQ(flushed(s), c.want) << c.text;
  }
}

TEST(Surface, AChangedCellCostsAMoveTheChangeAndTheCellWhateverCameBefore) {
  Surface s(30, 3);
  Buffer& first = s.begin_frame(30, 3);
  first.set_string(0, 0, "abcdefghij", Style{}.with_fg(color::kMagenta).with_bold());
  (void)flushed(s);
  Buffer& second = s.begin_frame(30, 3);
  second.set_string(0, 0, "abcdefghij", Style{}.with_fg(color::kMagenta).with_bold());
  second.set_string(12, 2, "q", Style{}.with_bg(color::kBlue));
  const std::string out = flushed(s);
  EXPECT_TRUE(std::regex_match(out, std::regex("\x1b\\[3;13H\x1b\\[[0-9;]*mq"))) << out;
}

TEST(Surface, SgrCodesOfEveryKindOfColour) {
  const struct {
    Style from, to;
    std::string want;
  } cases[] = {
      {{}, Style{}.with_fg(color::kDarkGray), "\x1b[90m"},  // never the dim attribute
      {{}, Style{}.with_fg(color::kBlack), "\x1b[30m"},
      {{}, Style{}.with_fg(color::kWhite), "\x1b[97m"},
      {{}, Style{}.with_bg(color::kCyan), "\x1b[46m"},
      {{}, Style{}.with_bg(color::kDarkGray), "\x1b[100m"},
      {{}, Style{}.with_fg(Color::palette(16)).with_bg(Color::palette(231)), "\x1b[38;5;16;48;5;231m"},
      {{}, Style{}.with_bold().with_reversed(), "\x1b[1;7m"},
      {Style{}.with_bold(), {}, "\x1b[0m"},
      {Style{}.with_bold().with_fg(color::kCyan), Style{}.with_fg(color::kCyan), "\x1b[22m"},
      {Style{}.with_reversed().with_fg(color::kRed), Style{}.with_fg(color::kRed), "\x1b[27m"},
      {Style{}.with_bold().with_fg(color::kRed), Style{}.with_bold(), "\x1b[39m"},
      {Style{}.with_bold().with_bg(color::kRed), Style{}.with_bold(), "\x1b[49m"},
      {Style{}.with_fg(color::kRed), {}, "\x1b[0m"},  // shorter than 39
      // Three changes cost more than a reset and one setting.
      {Style{}.with_bold().with_reversed().with_fg(color::kCyan), Style{}.with_fg(color::kGreen),
       "\x1b[0;32m"},
      {Style{}.with_fg(color::kGreen), Style{}.with_fg(color::kGreen), ""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_sgr_change(out, c.from, c.to);
    EXPECT_EQ(out, c.want) << c.want.substr(1);
  }
}

TEST(Surface, NewSizeClearsTheScreenAndDrawsEverything) {
  Surface s(10, 2);
  s.begin_frame(10, 2).set_string(0, 0, "same", {});
  (void)flushed(s);
  s.begin_frame(12, 3).set_string(0, 0, "same", {});
  EXPECT_EQ(flushed(s), "\x1b[0m\x1b[2J\x1b[1;1Hsame");
  s.begin_frame(12, 3).set_string(0, 0, "same", {});
  EXPECT_EQ(flushed(s), "");
  s.invalidate();
  s.begin_frame(12, 3).set_string(0, 0, "same", {});
  EXPECT_EQ(flushed(s), "\x1b[0m\x1b[2J\x1b[1;1Hsame");
}

TEST(Surface, ARunOfChangedCellsNeedsOneMove) {
  Surface s(40, 2);
  s.begin_frame(40, 2).set_string(0, 1, "0123456789", {});
  (void)flushed(s);
  s.begin_frame(40, 2).set_string(0, 1, "01abcd6789", {});
  EXPECT_EQ(flushed(s), "\x1b[2;3Habcd");
}

TEST(Buffer, WideCharactersStayWholeWhenWrittenOver) {
  Buffer b(8, 1);
  b.set_string(0, 0, "日本語", {});
  EXPECT_EQ(b.row_text(0), "日本語  ");
  b.set_string(1, 0, "x", {});  // over the second half of 日
  EXPECT_EQ(b.row_text(0), " x本語  ");
  b.set_string(2, 0, "y", {});  // over the first half of 本
  EXPECT_EQ(b.row_text(0), " xy 語  ");
  b.set_string(6, 0, "日本", {});  // only one fits
  EXPECT_EQ(b.row_text(0), " xy 語日");
  b.fill({5, 0, 2, 1}, {});  // cuts 語 and 日
  EXPECT_EQ(b.row_text(0), " xy     ");
}

TEST(Buffer, TextIsClippedMarksJoinTheirBaseAndControlsAreSkipped) {
  Buffer b(6, 2);
  EXPECT_EQ(b.set_string(0, 0, "e\u0301a\tb\x1b" "c", {}, 4), 4);
  EXPECT_EQ(b.at(0, 0).symbol(), "e\u0301");
  EXPECT_EQ(b.row_text(0), "e\u0301abc  ");
  EXPECT_EQ(b.set_string(4, 1, "\u0301xyz", {}), 6);  // a mark with nothing before it is dropped
  EXPECT_EQ(b.row_text(1), "    xy");
  EXPECT_EQ(b.set_string(0, 1, "a\xff", {}), 2);
  EXPECT_EQ(b.row_text(1), "a\xef\xbf\xbd  xy");
}

// ---- the emulator as the terminal -------------------------------------------------

emu::Color emu_colour(const Color& c, bool background) {
  switch (c.kind) {
    case Color::Kind::kDefault:
      return background ? emu::Color::default_bg() : emu::Color::default_fg();
    case Color::Kind::kNamed:
      return emu::Color::named(c.index);
    case Color::Kind::kPalette:
      return emu::Color::indexed(c.index);
  }
  return {};
}

// Every cell of the buffer as the emulator shows it; the first difference.
std::optional<std::string> first_difference(const Buffer& b, const emu::Terminal& term) {
  const emu::Screen& screen = term.screen();
  for (std::uint16_t y = 0; y < b.height(); ++y) {
    const emu::Row& row = screen.row(y);
    std::string ours = b.row_text(y);
    while (!ours.empty() && ours.back() == ' ') ours.pop_back();
    if (test::row_text(row) != ours)
      return "row " + std::to_string(y) + ": \"" + test::row_text(row) + "\" not \"" + ours + "\"";
    for (std::uint16_t x = 0; x < b.width(); ++x) {
      const Cell& c = b.at(x, y);
      const emu::Cell& e = row.cells[x];
      const std::string where = "cell " + std::to_string(x) + "," + std::to_string(y) + ": ";
      if (c.covered()) {
        if (!e.has(emu::flag::kWideSpacer)) return where + "no spacer after a wide character";
        continue;
      }
      std::string shown = test::utf8(e.ch == 0 ? U' ' : e.ch);
      if (const emu::CellExtra* extra = row.extra(e))
        for (char32_t m : extra->zero_width) append_utf8(shown, m);
      if (shown != c.symbol())
        return where + "\"" + shown + "\" not \"" + std::string(c.symbol()) + "\"";
      if (e.fg != emu_colour(c.style.fg, false)) return where + "foreground";
      if (e.bg != emu_colour(c.style.bg, true)) return where + "background";
      if (e.has(emu::flag::kBold) != c.style.bold) return where + "bold";
      if (e.has(emu::flag::kInverse) != c.style.reversed) return where + "reversed";
      if ((e.flags & emu::flag::kAttributes & ~(emu::flag::kBold | emu::flag::kInverse)) != 0)
        return where + "an attribute never asked for";
    }
  }
  return std::nullopt;
}

struct DrawOp {
  enum class Kind { kText, kFill, kPatch } kind;
  std::uint16_t x, y, w, h;
  std::string text;
  Style style;
};

class RandomFrames {
 public:
  explicit RandomFrames(unsigned seed) : rng_(seed) {}

  Style style() {
    auto colour = [&]() -> Color {
      switch (pick(5)) {
        case 0:
        case 1:
          return {};
        case 2:
          return Color::named(static_cast<std::uint8_t>(pick(16)));
        case 3:
          return Color::palette(pick(2) ? 16 : 231);
        default:
          return Color::palette(static_cast<std::uint8_t>(pick(256)));
      }
    };
    Style s;
    s.fg = colour();
    s.bg = colour();
    s.bold = pick(3) == 0;
    s.reversed = pick(4) == 0;
    return s;
  }

  std::string text() {
    static const std::vector<std::string> pieces = {
        "a", "Z", "q", " ", "  ", "é", "e\u0301", "x\u0301\u0308", "日", "本", "😀", "╭", "─",
        "│", "…", "›", "▀", "[x]", "Probe", "0123456789"};
    std::string out;
    for (unsigned n = 1 + pick(6); n > 0; --n) out += pieces[pick(pieces.size())];
    return out;
  }

  DrawOp op(std::uint16_t w, std::uint16_t h) {
    DrawOp o;
    o.kind = static_cast<DrawOp::Kind>(pick(6) < 4 ? 0 : 1 + pick(2));
    o.x = static_cast<std::uint16_t>(pick(w));
    o.y = static_cast<std::uint16_t>(pick(h));
    o.w = static_cast<std::uint16_t>(1 + pick(w));
    o.h = static_cast<std::uint16_t>(1 + pick(h));
    o.text = text();
    o.style = style();
    return o;
  }

  unsigned pick(std::size_t n) { return static_cast<unsigned>(rng_() % n); }

 private:
  std::mt19937 rng_;
};

void replay(Buffer& b, const std::vector<DrawOp>& ops) {
  for (const auto& o : ops) {
    switch (o.kind) {
      case DrawOp::Kind::kText:
        b.set_string(o.x, o.y, o.text, o.style, o.w);
        break;
      case DrawOp::Kind::kFill:
        b.fill({o.x, o.y, o.w, o.h}, o.style);
        break;
      case DrawOp::Kind::kPatch:
        b.patch_style({o.x, o.y, o.w, o.h}, o.style);
        break;
    }
  }
}

TEST(Surface, TheEmulatorShowsEveryCellOfRandomFrames) {
  RandomFrames r(20250611);
  std::uint16_t w = 30, h = 8;
  Surface surface(w, h);
  emu::Terminal term(w, h);
  term.feed("\x1b[?1049h\x1b[?25l");
  std::vector<DrawOp> ops;
  std::size_t resizes = 0, small_changes = 0;
  for (int frame = 0; frame < 500; ++frame) {
    const unsigned what = r.pick(10);
    if (what == 0) {
      // The window changes size: the terminal first, then the frame drawn for it.
      w = static_cast<std::uint16_t>(1 + r.pick(60));
      h = static_cast<std::uint16_t>(1 + r.pick(16));
      term.resize(w, h);
      ++resizes;
      ops.clear();
    } else if (what < 7 && !ops.empty()) {
      // A few changes to the frame before, as from one turn to the next.
      for (unsigned n = 1 + r.pick(3); n > 0; --n) ops[r.pick(ops.size())] = r.op(w, h);
      ++small_changes;
    } else {
      ops.clear();
    }
    while (ops.size() < 3 + r.pick(20)) ops.push_back(r.op(w, h));
    Buffer& b = surface.begin_frame(w, h);
    replay(b, ops);
    std::string bytes;
    surface.flush(bytes);
    term.feed(bytes);
    Buffer expected(w, h);
    replay(expected, ops);
    auto diff = first_difference(expected, term);
    ASSERT_FALSE(diff) << "frame " << frame << " (" << w << "x" << h << "): " << *diff;
  }
  EXPECT_GT(resizes, 20u);
  EXPECT_GT(small_changes, 200u);
}

}  // namespace
}  // namespace quarlo::cli::tui
