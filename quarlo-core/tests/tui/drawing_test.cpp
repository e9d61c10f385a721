// The drawing pieces of the manager: rows of dialogs and settings, the
// dialog and panel boxes, centred areas, and the scrolled list.
#include "tui/drawing.h"

#include <gtest/gtest.h>

namespace quarlo::cli::tui {
namespace {

using Rows = std::vector<std::string>;

Rows plain(const Text& lines) {
  Rows out;
  for (const auto& l : lines) out.push_back(l.plain());
  return out;
}

std::string screen(const Buffer& b) {
  std::string out;
  for (std::uint16_t y = 0; y < b.height(); ++y) out += b.row_text(y) + "\n";
  return out;
}

TEST(Drawing, CenteredRectStaysInsideItsArea) {
  const Rect area{3, 2, 40, 20};
  const struct {
    std::uint16_t w, h;
    Rect want;
  } cases[] = {
      {10, 4, {18, 10, 10, 4}},
      {41, 4, {3, 10, 40, 4}},
      {10, 30, {18, 2, 10, 20}},
      {100, 100, area},
      {0, 0, {23, 12, 0, 0}},
      {11, 5, {17, 9, 11, 5}},
  };
  for (const auto& c : cases) {
    const Rect r = centered_rect(area, c.w, c.h);
    EXPECT_EQ(r, c.want) << c.w << "x" << c.h;
    EXPECT_GE(r.x, area.x);
    EXPECT_GE(r.y, area.y);
    EXPECT_LE(r.right(), area.right());
    EXPECT_LE(r.bottom(), area.bottom());
  }
}

TEST(Drawing, KeyRowPadsTheKeyAndIndentsContinuations) {
  const Style key = look::kKey;
  Text rows = key_row("p", "pair a phone (shows a QR code)", 30, key);
  EXPECT_EQ(plain(rows), (Rows{"  p         pair a phone", "            (shows a QR code)"}));
  ASSERT_EQ(rows[0].spans.size(), 3u);
  EXPECT_EQ(rows[0].spans[1].text, "p         ");
  EXPECT_EQ(rows[0].spans[1].style, key);
  EXPECT_EQ(rows[0].spans[0].style, Style{});
  // The description never gets fewer than 8 columns.
  EXPECT_EQ(plain(key_row("Enter", "open: permissions, session", 10, key)),
            (Rows{"  Enter     open:", "            permissions,", "            session"}));
  EXPECT_EQ(plain(key_row("q  Esc", "", 30, key)), Rows{"  q  Esc    "});
  Text dim = key_row("› full", "everything", 40, key, look::kDim);
  EXPECT_EQ(dim[0].spans.back().style, look::kDim);
}

TEST(Drawing, CheckboxRowMarksTheSelectionAndCutsTheLabel) {
  Line on = checkbox_row(true, true, "Open sessions and type", 20);
  EXPECT_EQ(on.plain(), " › [x] Open sessions…");
  for (const auto& s : on.spans) EXPECT_EQ(s.style, look::kKey);
  Line off = checkbox_row(false, false, "Read files", 40);
  EXPECT_EQ(off.plain(), "   [ ] Read files");
  for (const auto& s : off.spans) EXPECT_EQ(s.style, Style{});
  EXPECT_EQ(checkbox_row(false, true, "abcdef", 6).plain(), "   [x] ");
  EXPECT_EQ(checkbox_row(false, true, "abcdef", 3).plain(), "   [x] ");
}

TEST(Drawing, ValueRowPadsTheLabelAndCutsTheValue) {
  Line row = value_row(false, "Agents", "claude, codex and more", 30);
  EXPECT_EQ(row.plain(), "   Agents         claude, cod…");
  EXPECT_EQ(row.spans[1].style, Style{});
  EXPECT_EQ(row.spans[2].style, look::kDim);
  Line chosen = value_row(true, "Access level", "full", 30);
  EXPECT_EQ(chosen.plain(), " › Access level   full");
  for (const auto& s : chosen.spans) EXPECT_EQ(s.style, look::kKey);
  EXPECT_EQ(value_row(false, "Folders", "~/src", 10).plain(), "   Folders        ");
}

TEST(Drawing, SettingRowAndStateValue) {
  Line row = setting_row(16, "Quarlo", Line({state_value(true, "running", "not running")}));
  EXPECT_EQ(row.plain(), " Quarlo          running");
  EXPECT_EQ(row.spans[0].style, look::kDim);
  EXPECT_EQ(row.spans[1].style, look::kGood);
  EXPECT_EQ(setting_row(15, "Quarlo", Line("x")).plain(), " Quarlo         x");
  const Span off = state_value(false, "signed in", "not signed in");
  EXPECT_EQ(off.text, "not signed in");
  EXPECT_EQ(off.style, look::kDim);
}

TEST(Drawing, PanelBlockIsDarkGreyWithABoldTitle) {
  Buffer b(12, 3);
  panel_block("Devices").draw(b, b.area());
  EXPECT_EQ(screen(b), "╭ Devices ─╮\n│          │\n╰──────────╯\n");
  EXPECT_EQ(b.at(0, 0).style, look::kDim);
  EXPECT_EQ(b.at(11, 2).style, look::kDim);
  EXPECT_TRUE(b.at(3, 0).style.bold);
  EXPECT_TRUE(b.at(3, 0).style.fg.is_default());
}

TEST(Drawing, BuildTableHasTheMainScreensLook) {
  std::vector<TableRow> rows(2);
  rows[0].cells = {{Line("phone")}, {Line("active", look::kGood)}};
  rows[1].cells = {{Line("tablet")}, {Line("blocked", look::kBad)}};
  Table t = build_table({"NAME", "STATE"}, rows, {Constraint::fill(), Constraint::length(8)});
  Buffer b(24, 3);
  t.draw(b, b.area(), 1);
  EXPECT_EQ(screen(b),
            "  NAME          STATE   \n"
            "  phone         active  \n"
            "› tablet        blocked \n");
  EXPECT_EQ(b.at(2, 0).style, look::kDim.with_bold());
  EXPECT_EQ(b.at(18, 1).style, look::kGood);
  // The selected row is cyan and reversed over its cells' own colours.
  EXPECT_EQ(b.at(18, 2).style, look::kCyan.with_reversed());
  EXPECT_EQ(b.at(0, 2).style, look::kCyan.with_reversed());
}

TEST(Drawing, PopupClearsItsAreaAndWrapsKeepingBlanks) {
  Buffer b(20, 6);
  b.fill(b.area(), Style{}.with_bg(color::kBlue));
  b.set_string(0, 2, "behind the popup....", {});
  draw_popup(b, {2, 0, 16, 5}, "Keys", {Line(""), Line("  a sentence that wraps")});
  EXPECT_EQ(screen(b),
            "  ╭ Keys ────────╮  \n"
            "  │              │  \n"
            "be│  a sentence  │..\n"
            "  │that wraps    │  \n"
            "  ╰──────────────╯  \n"
            "                    \n");
  EXPECT_EQ(b.at(2, 0).style, look::kCyan);
  EXPECT_TRUE(b.at(4, 0).style.bold);
  EXPECT_TRUE(b.at(5, 1).style.bg.is_default());
  EXPECT_EQ(b.at(0, 1).style.bg, color::kBlue);
}

TEST(Drawing, RenderParagraphWrapsDroppingBlanksOfWrappedRows) {
  Buffer b(14, 4);
  render_paragraph(b, panel_block("P"), b.area(), {Line(" Quarlo isn't running here.")});
  EXPECT_EQ(screen(b),
            "╭ P ─────────╮\n"
            "│ Quarlo     │\n"
            "│isn't       │\n"
            "╰────────────╯\n");
}

TEST(Drawing, ScrolledListKeepsTheSelectedRowInView) {
  EXPECT_EQ(scrolled_list_first(20, 12, 7), 8u);
  EXPECT_EQ(scrolled_list_first(20, 3, 7), 0u);
  EXPECT_EQ(scrolled_list_first(20, 19, 7), 15u);
  EXPECT_EQ(scrolled_list_first(3, 2, 7), 0u);
  EXPECT_EQ(scrolled_list_first(20, 12, 2), 12u);  // at least one row shows
  EXPECT_EQ(scrolled_list_first(0, 0, 7), 0u);

  Text rows;
  for (int i = 0; i < 20; ++i) rows.emplace_back("row " + std::to_string(i));
  Buffer b(12, 7);
  scrolled_list(b, b.area(), "List", rows, 12);
  EXPECT_EQ(screen(b),
            "╭ List ────╮\n"
            "│row 8     │\n"
            "│row 9     │\n"
            "│row 10    │\n"
            "│row 11    │\n"
            "│row 12    │\n"
            "╰──────────╯\n");
}

}  // namespace
}  // namespace quarlo::cli::tui
