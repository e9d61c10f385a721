// Laying out a frame: styled text (spans and lines), areas split into rows
// and columns, blocks with rounded borders and titles on them, paragraphs
// wrapped at a width, and tables whose selected row stays in view.
//
// Everything here draws into a Buffer on the drawing thread and keeps no
// state between frames: a table's scroll position follows from its
// selection each time. Widths are terminal columns (char_width); text is
// clipped to the area it is given and never draws outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/term/surface.h"

namespace quarlo::cli::tui {

struct Span {
  std::string text;
  Style style;
};

enum class Align : std::uint8_t { kLeft, kCenter, kRight };

struct Line {
  std::vector<Span> spans;
  Align align = Align::kLeft;

  Line() = default;
  Line(std::string text, Style style = {}) { spans.push_back({std::move(text), style}); }
  Line(std::vector<Span> s) : spans(std::move(s)) {}
  Line& add(std::string text, Style style = {}) {
    spans.push_back({std::move(text), style});
    return *this;
  }
  std::size_t width() const;
  std::string plain() const;  // the text without its styles
};

using Text = std::vector<Line>;

// Draws one line in the row (x, y) of `width` columns, aligned in it and cut
// at its end.
void draw_line(Buffer& buf, std::uint16_t x, std::uint16_t y, std::uint16_t width, const Line& line);

// A share of an area along one axis: a fixed length, or a weighted part of
// what the fixed lengths leave.
struct Constraint {
  enum class Kind : std::uint8_t { kLength, kFill };
  Kind kind = Kind::kFill;
  std::uint16_t value = 1;

  static Constraint length(std::uint16_t n) { return {Kind::kLength, n}; }
  static Constraint fill(std::uint16_t weight = 1) { return {Kind::kFill, weight}; }
};

// The area cut into consecutive pieces, with `spacing` between them. Fixed
// lengths come first and the last ones shrink when they do not all fit;
// fills share the rest by weight, the remainder going to the first.
std::vector<Rect> split_rows(const Rect& area, const std::vector<Constraint>& parts,
                             std::uint16_t spacing = 0);
std::vector<Rect> split_columns(const Rect& area, const std::vector<Constraint>& parts,
                                std::uint16_t spacing = 0);

// A box with rounded borders on all four sides and titles on its top or
// bottom border.
struct Block {
  struct Title {
    Line line;
    Align align = Align::kLeft;
    bool bottom = false;
  };
  Style border_style;
  std::vector<Title> titles;

  Block& title(Line line, Align align = Align::kLeft, bool bottom = false) {
    titles.push_back({std::move(line), align, bottom});
    return *this;
  }
  // The area inside the borders.
  static Rect inner(const Rect& area) { return area.inner(1); }
  void draw(Buffer& buf, const Rect& area) const;
};

// How a paragraph's lines are broken: not at all (cut at the width), at
// spaces keeping the blanks that start a wrapped row (one blank is the
// break), or at spaces dropping them. The first row of a line keeps its
// indentation either way; a word longer than the width is cut into rows.
enum class Wrap : std::uint8_t { kNone, kKeepBlanks, kTrim };

// The rows one line takes at `width` columns (at least one row; a width of 0
// counts as 1).
std::vector<Line> wrap_line(const Line& line, std::size_t width, Wrap wrap);
// The rows of all lines.
std::size_t wrapped_rows(const Text& lines, std::size_t width, Wrap wrap);

// Draws the lines from the top of the area, wrapped at its width; rows that
// do not fit below are left out.
void draw_paragraph(Buffer& buf, const Rect& area, const Text& lines, Wrap wrap);

struct TableRow {
  std::vector<Text> cells;  // each cell's lines; the row is as high as its tallest cell
  Style style;
  std::uint16_t height() const;
};

struct Table {
  std::vector<Line> header;  // none: no header row
  Style header_style;
  std::vector<TableRow> rows;
  std::vector<Constraint> widths;
  std::uint16_t column_spacing = 1;
  // Laid over the selected row, whose first line also gets the symbol; the
  // symbol's columns are kept blank on every other row.
  Style highlight_style;
  std::string highlight_symbol;
  std::optional<Block> block;

  // Draws the table with the rows scrolled so that `selected` is shown.
  void draw(Buffer& buf, const Rect& area, std::optional<std::size_t> selected) const;
  // The first row shown when `selected` must be in `height` rows of body.
  std::size_t first_shown(std::size_t height, std::optional<std::size_t> selected) const;
};

}  // namespace quarlo::cli::tui
