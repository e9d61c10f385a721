// The pieces the full-screen manager's screens and dialogs are drawn from:
// the panel box of the main screen and its table look, setting rows, the
// cyan dialog box, rows of a key legend, check boxes and values, and the
// bordered list that keeps its chosen row in view.
//
// Functions of their arguments only, called on the drawing thread; none
// keeps state between frames. The look: rounded borders, dark grey hints,
// cyan for keys, markers and the selection, bold where a title or key
// stands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/term/layout.h"

namespace quarlo::cli::tui {

namespace look {
inline constexpr Style kPlain{};
inline constexpr Style kBold = Style{}.with_bold();
inline constexpr Style kDim = Style{}.with_fg(color::kDarkGray);
inline constexpr Style kCyan = Style{}.with_fg(color::kCyan);
inline constexpr Style kKey = Style{}.with_fg(color::kCyan).with_bold();
inline constexpr Style kGood = Style{}.with_fg(color::kGreen);
inline constexpr Style kBad = Style{}.with_fg(color::kRed);
}  // namespace look

// A rectangle of at most width × height, centred in the area both ways.
Rect centered_rect(const Rect& area, std::uint16_t width, std::uint16_t height);

// The main screen's box: dark grey rounded borders, " name " in bold at the
// top left.
Block panel_block(std::string_view name);

// The main screen's table: header in dark grey bold, two columns between
// columns, the selected row cyan and reversed behind "› ".
Table build_table(const std::vector<std::string>& header, std::vector<TableRow> rows,
                  std::vector<Constraint> widths);

// " " and the label left-aligned in `label_width` columns, dark grey, then
// the value in its own style.
Line setting_row(std::size_t label_width, std::string_view label, const Line& value);
// The first text in green when `on`, else the second in dark grey.
Span state_value(bool on, std::string_view when_on, std::string_view when_off);

// Draws the box and the lines inside it, wrapped at its inner width with
// the blanks that start wrapped rows dropped.
void render_paragraph(Buffer& buf, const Block& box, const Rect& area, const Text& lines);

// Clears the area and draws a dialog box there: cyan rounded borders,
// " title " in bold, the lines wrapped at the inner width keeping blanks.
void draw_popup(Buffer& buf, const Rect& area, std::string_view title, const Text& lines);

// A legend entry: "  ", the key padded to 10 columns in `key_style`, then
// the description wrapped by words at max(8, width − 12) columns, every
// further row indented by 12.
Text key_row(std::string_view key, std::string_view description, std::size_t width,
             Style key_style, Style description_style = {});

// " › " when selected (else three blanks), "[x] " or "[ ] ", and the label
// cut to width − 6; all bold cyan when selected.
Line checkbox_row(bool selected, bool checked, std::string_view label, std::size_t width);

// The same marker, the label padded to 15 columns, and the value cut to
// width − 18: all bold cyan when selected, else the value dark grey.
Line value_row(bool selected, std::string_view label, std::string_view value, std::size_t width);

// The first of `count` rows shown when `selected` must be among the
// area's height − 2 (at least 1) visible rows.
std::size_t scrolled_list_first(std::size_t count, std::size_t selected, std::uint16_t height);
// Clears the area and draws the rows in a dialog box titled `title`, the
// rows above the window left out (scrolled_list_first); rows are cut at the
// inner width.
void scrolled_list(Buffer& buf, const Rect& area, std::string_view title, const Text& rows,
                   std::size_t selected);

}  // namespace quarlo::cli::tui
