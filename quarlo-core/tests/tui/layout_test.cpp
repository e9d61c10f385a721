// Layout: lines drawn aligned and clipped, areas split, rounded blocks with
// titles, the two wrapping modes, and tables that keep their selection in
// view.
#include "tui/term/layout.h"

#include <gtest/gtest.h>

namespace quarlo::cli::tui {
namespace {

std::vector<std::string> plain(const std::vector<Line>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.plain());
  return out;
}

std::string screen(const Buffer& b) {
  std::string out;
  for (std::uint16_t y = 0; y < b.height(); ++y) out += b.row_text(y) + "\n";
  return out;
}

using Rows = std::vector<std::string>;

TEST(Layout, LinesAreAlignedAndCutAtTheirWidth) {
  Buffer b(10, 4);
  draw_line(b, 0, 0, 10, Line("left"));
  Line right("right");
  right.align = Align::kRight;
  draw_line(b, 0, 1, 10, right);
  Line centre("mid");
  centre.align = Align::kCenter;
  draw_line(b, 0, 2, 10, centre);
  draw_line(b, 2, 3, 5, Line("abcdefgh"));
  EXPECT_EQ(screen(b), "left      \n     right\n   mid    \n  abcde   \n");
}

TEST(Layout, SplitGivesFixedLengthsFirstAndFillsTheRest) {
  const Rect area{2, 1, 20, 10};
  auto rows = split_rows(area, {Constraint::length(1), Constraint::fill(), Constraint::length(2)});
  EXPECT_EQ(rows, (std::vector<Rect>{{2, 1, 20, 1}, {2, 2, 20, 7}, {2, 9, 20, 2}}));
  auto cols = split_columns(area, {Constraint::length(14), Constraint::fill()});
  EXPECT_EQ(cols, (std::vector<Rect>{{2, 1, 14, 10}, {16, 1, 6, 10}}));
  // Spacing between parts; the remainder of a fill goes to the first.
  cols = split_columns(area, {Constraint::fill(), Constraint::fill(), Constraint::length(5)}, 2);
  EXPECT_EQ(cols, (std::vector<Rect>{{2, 1, 6, 10}, {10, 1, 5, 10}, {17, 1, 5, 10}}));
  // Too little room: the last fixed lengths shrink, fills get nothing.
  cols = split_columns({0, 0, 10, 1}, {Constraint::length(6), Constraint::fill(), Constraint::length(6)});
  EXPECT_EQ(cols, (std::vector<Rect>{{0, 0, 6, 1}, {6, 0, 0, 1}, {6, 0, 4, 1}}));
}

TEST(Layout, BlocksHaveRoundedBordersAndTitles) {
  Buffer b(16, 4);
  Block box;
  box.border_style = Style{}.with_fg(color::kDarkGray);
  box.title(Line(" Menu ", Style{}.with_bold()));
  box.title(Line(" 3 "), Align::kRight);
  box.title(Line(" ↓ 2 more "), Align::kLeft, true);
  box.draw(b, b.area());
  EXPECT_EQ(screen(b),
            "╭ Menu ───── 3 ╮\n"
            "│              │\n"
            "│              │\n"
            "╰ ↓ 2 more ────╯\n");
  EXPECT_EQ(b.at(0, 0).style.fg, color::kDarkGray);
  EXPECT_TRUE(b.at(2, 0).style.bold);
  EXPECT_EQ(Block::inner(b.area()), (Rect{1, 1, 14, 2}));

  Buffer narrow(8, 3);
  Block titled;
  titled.title(Line(" A long title "));
  titled.draw(narrow, narrow.area());
  EXPECT_EQ(narrow.row_text(0), "╭ A lon╮");
}

TEST(Layout, TrimmingWrapDropsTheBlanksThatStartWrappedRows) {
  const struct {
    std::string text;
    std::size_t width;
    Rows trim, keep;
  } cases[] = {
      {"one two three", 7, {"one two", "three"}, {"one two", "three"}},
      {" indented words here", 10, {" indented", "words here"}, {" indented", "words here"}},
      {"a   b", 4, {"a", "b"}, {"a", "  b"}},
      {"abcdefgh", 3, {"abc", "def", "gh"}, {"abc", "def", "gh"}},
      {"go abcdefgh", 4, {"go", "abcd", "efgh"}, {"go", "abcd", "efgh"}},
      {"", 5, {""}, {""}},
      {"日本語", 4, {"日本", "語"}, {"日本", "語"}},
      {"x y", 0, {"x", "y"}, {"x", "y"}},
      {"trailing   ", 8, {"trailing"}, {"trailing"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain(wrap_line(Line(c.text), c.width, Wrap::kTrim)), c.trim) << c.text;
    EXPECT_EQ(plain(wrap_line(Line(c.text), c.width, Wrap::kKeepBlanks)), c.keep) << c.text;
  }
  EXPECT_EQ(plain(wrap_line(Line("no wrap at all"), 3, Wrap::kNone)), Rows{"no wrap at all"});
}

TEST(Layout, WrappedRowsKeepTheirSpansStyles) {
  Line line("  › ", Style{}.with_fg(color::kCyan));
  line.add("typed text here");
  line.add("▏", Style{}.with_fg(color::kCyan));
  auto rows = wrap_line(line, 10, Wrap::kKeepBlanks);
  ASSERT_EQ(plain(rows), (Rows{"  › typed", "text here▏"}));
  ASSERT_EQ(rows[1].spans.size(), 2u);
  EXPECT_EQ(rows[1].spans[0].text, "text here");
  EXPECT_EQ(rows[1].spans[1].style.fg, color::kCyan);
  EXPECT_EQ(wrapped_rows({line, Line("x")}, 10, Wrap::kKeepBlanks), 3u);
}

TEST(Layout, ParagraphsStopAtTheBottomOfTheirArea) {
  Buffer b(8, 3);
  draw_paragraph(b, {1, 0, 6, 2}, {Line("one two three four")}, Wrap::kTrim);
  EXPECT_EQ(screen(b), " one    \n two    \n        \n");
}

Table sample_table(std::size_t rows, std::uint16_t height = 1) {
  Table t;
  t.header = {Line("NAME"), Line("ID")};
  t.header_style = Style{}.with_fg(color::kDarkGray).with_bold();
  for (std::size_t i = 0; i < rows; ++i) {
    TableRow r;
    Text name{Line("row" + std::to_string(i))};
    if (height == 2) name.push_back(Line("second"));
    r.cells = {name, {Line(std::to_string(i))}};
    t.rows.push_back(r);
  }
  t.widths = {Constraint::fill(), Constraint::length(3)};
  t.column_spacing = 2;
  t.highlight_style = Style{}.with_fg(color::kCyan).with_reversed();
  t.highlight_symbol = "› ";
  return t;
}

TEST(Layout, TablesMarkAndHighlightTheSelectedRow) {
  Buffer b(16, 4);
  sample_table(3).draw(b, b.area(), 1);
  EXPECT_EQ(screen(b),
            "  NAME       ID \n"
            "  row0       0  \n"
            "› row1       1  \n"
            "  row2       2  \n");
  EXPECT_TRUE(b.at(2, 0).style.bold);
  EXPECT_EQ(b.at(2, 0).style.fg, color::kDarkGray);
  for (std::uint16_t x = 0; x < 16; ++x) {
    EXPECT_EQ(b.at(x, 2).style.fg, color::kCyan) << x;
    EXPECT_TRUE(b.at(x, 2).style.reversed) << x;
    EXPECT_FALSE(b.at(x, 1).style.reversed) << x;
  }
}

TEST(Layout, TablesScrollSoTheSelectionStaysInView) {
  Buffer b(16, 4);
  sample_table(10).draw(b, b.area(), 7);
  EXPECT_EQ(screen(b),
            "  NAME       ID \n"
            "  row5       5  \n"
            "  row6       6  \n"
            "› row7       7  \n");
  EXPECT_EQ(sample_table(10).first_shown(3, 0), 0u);
  EXPECT_EQ(sample_table(10).first_shown(3, 2), 0u);
  EXPECT_EQ(sample_table(10).first_shown(3, 3), 1u);
  EXPECT_EQ(sample_table(10).first_shown(3, 99), 7u);
  EXPECT_EQ(sample_table(10, 2).first_shown(5, 3), 2u);

  Buffer tall(16, 5);
  sample_table(4, 2).draw(tall, tall.area(), 2);
  EXPECT_EQ(screen(tall),
            "  NAME       ID \n"
            "  row1       1  \n"
            "  second        \n"
            "› row2       2  \n"
            "  second        \n");
}

TEST(Layout, TablesInABlockDrawInsideIt) {
  Buffer b(18, 4);
  Table t = sample_table(1);
  Block box;
  box.title(Line(" T "));
  t.block = box;
  t.draw(b, b.area(), std::nullopt);
  EXPECT_EQ(screen(b),
            "╭ T ─────────────╮\n"
            "│  NAME       ID │\n"
            "│  row0       0  │\n"
            "╰────────────────╯\n");
}

}  // namespace
}  // namespace quarlo::cli::tui
