// Cells, colours and rows of the terminal grid.
//
// A cell is 16 bytes so that a screen of plain text is a flat array that
// printing writes straight into; the rare extras (combining characters, a
// hyperlink, an underline colour) live beside the row and are referenced by
// index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarlo::emu {

// A named colour (the 16 standard colours and the special names below), an
// indexed colour 0-255, or an RGB colour.
class Color {
 public:
  enum class Kind : std::uint8_t { Named = 0, Indexed = 1, Rgb = 2 };
  // Names beyond the 16 standard colours.
  static constexpr std::uint16_t kForeground = 256;
  static constexpr std::uint16_t kBackground = 257;
  static constexpr std::uint16_t kCursor = 258;
  static constexpr std::uint16_t kDimBlack = 259;  // .. kDimBlack + 7: dim standard 0-7
  static constexpr std::uint16_t kBrightForeground = 267;
  static constexpr std::uint16_t kDimForeground = 268;

  constexpr Color() = default;
  static constexpr Color named(std::uint16_t name) { return Color(Kind::Named, name); }
  static constexpr Color indexed(std::uint8_t i) { return Color(Kind::Indexed, i); }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color(Kind::Rgb, (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b);
  }
  static constexpr Color default_fg() { return named(kForeground); }
  static constexpr Color default_bg() { return named(kBackground); }

  constexpr Kind kind() const { return static_cast<Kind>(v_ >> 24); }
  // The name, the index, or 0xRRGGBB.
  constexpr std::uint32_t value() const { return v_ & 0xFFFFFF; }
  constexpr std::uint8_t r() const { return static_cast<std::uint8_t>(v_ >> 16); }
  constexpr std::uint8_t g() const { return static_cast<std::uint8_t>(v_ >> 8); }
  constexpr std::uint8_t b() const { return static_cast<std::uint8_t>(v_); }
  constexpr bool is_default_fg() const { return v_ == default_fg().v_; }
  constexpr bool is_default_bg() const { return v_ == default_bg().v_; }
  constexpr bool operator==(const Color&) const = default;

 private:
  constexpr Color(Kind k, std::uint32_t v) : v_((static_cast<std::uint32_t>(k) << 24) | v) {}
  std::uint32_t v_ = (static_cast<std::uint32_t>(Kind::Named) << 24) | kForeground;
};

enum class Underline : std::uint8_t { None = 0, Single, Double, Curly, Dotted, Dashed };

// Cell flags.
namespace flag {
inline constexpr std::uint16_t kBold = 1u << 0;
inline constexpr std::uint16_t kDim = 1u << 1;
inline constexpr std::uint16_t kItalic = 1u << 2;
inline constexpr std::uint16_t kInverse = 1u << 3;
inline constexpr std::uint16_t kHidden = 1u << 4;
inline constexpr std::uint16_t kStrikeout = 1u << 5;
inline constexpr int kUnderlineShift = 6;  // three bits: an Underline value
inline constexpr std::uint16_t kUnderlineMask = 7u << kUnderlineShift;
// The first cell of a character two columns wide.
inline constexpr std::uint16_t kWide = 1u << 9;
// The second cell of a wide character.
inline constexpr std::uint16_t kWideSpacer = 1u << 10;
// The last cell of a row whose wide character did not fit and moved down.
inline constexpr std::uint16_t kLeadingWideSpacer = 1u << 11;
// On the last cell of a row that continues on the next one.
inline constexpr std::uint16_t kWrap = 1u << 12;

// What SGR sets: the attributes, without the layout flags.
inline constexpr std::uint16_t kAttributes =
    kBold | kDim | kItalic | kInverse | kHidden | kStrikeout | kUnderlineMask;
inline constexpr std::uint16_t kWideAny = kWide | kWideSpacer | kLeadingWideSpacer;
}  // namespace flag

struct Hyperlink {
  std::string id;
  std::string uri;
};

// What a few cells carry beyond the 16 bytes.
struct CellExtra {
  std::u32string zero_width;  // combining characters, in order
  std::shared_ptr<const Hyperlink> link;
  bool has_underline_color = false;
  Color underline_color;
};

struct Cell {
  char32_t ch = 0;  // NUL when never written
  Color fg = Color::default_fg();
  Color bg = Color::default_bg();
  std::uint16_t flags = 0;
  std::uint16_t extra = 0;  // 1-based index into the row's extras, 0 for none

  Underline underline() const {
    return static_cast<Underline>((flags & flag::kUnderlineMask) >> flag::kUnderlineShift);
  }
  bool has(std::uint16_t f) const { return (flags & f) != 0; }
};
static_assert(sizeof(Cell) == 16, "cells are written in bulk; keep them small");

// At most this many combining characters stay on one cell; more are dropped so
// that no input grows a cell without bound.
inline constexpr std::size_t kMaxZeroWidthPerCell = 16;

class Row {
 public:
  std::vector<Cell> cells;

  const CellExtra* extra(const Cell& c) const {
    return c.extra ? &extras_[c.extra - 1u] : nullptr;
  }
  const CellExtra* extra(std::size_t col) const { return extra(cells[col]); }
  // The cell's extra, created when it has none.
  CellExtra& make_extra(std::size_t col);
  // Copies a cell with its extra from another row (or this one).
  void copy_cell_from(std::size_t col, const Row& src, std::size_t src_col);

  // Resizes to `cols` cells, every one `blank`, and forgets all extras.
  void reset(std::size_t cols, const Cell& blank);
  // The same with the cells copied from a row of blanks made once.
  void reset(const std::vector<Cell>& blanks);
  // Sets cells [from, to) to `blank`.
  void fill(std::size_t from, std::size_t to, const Cell& blank);

  bool wrapped() const { return !cells.empty() && cells.back().has(flag::kWrap); }
  void set_wrapped(bool on) {
    if (cells.empty()) return;
    if (on) cells.back().flags |= flag::kWrap;
    else cells.back().flags &= static_cast<std::uint16_t>(~flag::kWrap);
  }
  std::size_t extras_held() const { return extras_.size(); }

 private:
  void compact_extras();
  std::vector<CellExtra> extras_;
};

// A cell is blank when it shows nothing and carries nothing: NUL or space,
// no flag at all, the default background, no extra. The foreground does not
// matter.
inline bool is_blank(const Cell& c) {
  return (c.ch == 0 || c.ch == U' ') && c.flags == 0 && c.bg.is_default_bg() && c.extra == 0;
}
bool row_is_blank(const Row& row);

}  // namespace quarlo::emu
