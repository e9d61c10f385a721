// The full-screen surface: a grid of styled cells that a frame is drawn
// into, and the previous frame, so that a flush writes only the cells that
// changed.
//
// A cell holds one character with its combining marks, its colours (the 16
// named colours, a palette entry or the terminal's default) and bold and
// reversed. A character two columns wide fills its cell and the next one,
// which then holds nothing of its own. A flush emits runs of changed cells
// with absolute cursor moves and the fewest SGR changes, into one string for
// one write; a surface that changed size, or was told the screen is lost,
// clears the screen and draws everything.
//
// A surface belongs to the thread that draws; it allocates only when its
// size changes. A cell holds at most Cell::kMaxSymbolBytes of a character
// and its marks.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::cli::tui {

struct Color {
  enum class Kind : std::uint8_t { kDefault, kNamed, kPalette };
  Kind kind = Kind::kDefault;
  std::uint8_t index = 0;  // kNamed: 0-15; kPalette: 0-255

  static constexpr Color named(std::uint8_t i) { return {Kind::kNamed, i}; }
  static constexpr Color palette(std::uint8_t i) { return {Kind::kPalette, i}; }
  constexpr bool is_default() const { return kind == Kind::kDefault; }
  constexpr bool operator==(const Color&) const = default;
};

namespace color {
inline constexpr Color kDefault{};
inline constexpr Color kBlack = Color::named(0);
inline constexpr Color kRed = Color::named(1);
inline constexpr Color kGreen = Color::named(2);
inline constexpr Color kYellow = Color::named(3);
inline constexpr Color kBlue = Color::named(4);
inline constexpr Color kMagenta = Color::named(5);
inline constexpr Color kCyan = Color::named(6);
inline constexpr Color kGray = Color::named(7);
// Bright black: a colour of its own (SGR 90), never the dim attribute.
inline constexpr Color kDarkGray = Color::named(8);
inline constexpr Color kLightRed = Color::named(9);
inline constexpr Color kLightGreen = Color::named(10);
inline constexpr Color kLightYellow = Color::named(11);
inline constexpr Color kLightBlue = Color::named(12);
inline constexpr Color kLightMagenta = Color::named(13);
inline constexpr Color kLightCyan = Color::named(14);
inline constexpr Color kWhite = Color::named(15);
}  // namespace color

struct Style {
  Color fg;
  Color bg;
  bool bold = false;
  bool reversed = false;

  constexpr Style with_fg(Color c) const {
    Style s = *this;
    s.fg = c;
    return s;
  }
  constexpr Style with_bg(Color c) const {
    Style s = *this;
    s.bg = c;
    return s;
  }
  constexpr Style with_bold() const {
    Style s = *this;
    s.bold = true;
    return s;
  }
  constexpr Style with_reversed() const {
    Style s = *this;
    s.reversed = true;
    return s;
  }
  // This style with `over` laid on it: its colours where they are not the
  // default, and its bold and reversed added.
  constexpr Style patched(const Style& over) const {
    Style s = *this;
    if (!over.fg.is_default()) s.fg = over.fg;
    if (!over.bg.is_default()) s.bg = over.bg;
    s.bold = s.bold || over.bold;
    s.reversed = s.reversed || over.reversed;
    return s;
  }
  bool operator==(const Style&) const = default;
};

// Appends the one SGR sequence that turns the `from` pen into `to` (nothing
// when they are the same): whichever is shorter of the changes alone or a
// reset followed by what `to` sets.
void append_sgr_change(std::string& out, const Style& from, const Style& to);

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
  std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
  bool empty() const { return width == 0 || height == 0; }
  // Shrunk by `margin` on every side (empty when too small).
  Rect inner(std::uint16_t margin) const;
  Rect intersection(const Rect& o) const;
  bool operator==(const Rect&) const = default;
};

struct alignas(8) Cell {
  // A character with its combining marks takes at most this many bytes;
  // marks beyond are dropped, so that no text grows a cell.
  static constexpr std::size_t kMaxSymbolBytes = 15;

  // The UTF-8 bytes, unused ones zero, and their count: together the first
  // 16 bytes, compared as two words (a frame compares every cell).
  std::array<char, kMaxSymbolBytes> bytes{' '};
  std::uint8_t size = 1;   // 0 for the second column of a wide character
  Style style;
  std::uint8_t width = 1;  // columns the symbol takes: 0 (covered), 1 or 2

  std::string_view symbol() const { return {bytes.data(), size}; }
  bool covered() const { return width == 0; }
  // A new symbol of `columns` columns (cut to kMaxSymbolBytes).
  void set_symbol(std::string_view utf8, std::uint8_t columns);
  // Adds a combining mark when there is room for it.
  void append_mark(std::string_view utf8);
  bool operator==(const Cell& o) const;
};

// One frame's cells. Every change keeps wide characters whole: writing over
// either half of one blanks its other half.
class Buffer {
 public:
  Buffer() = default;
  Buffer(std::uint16_t width, std::uint16_t height);

  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  Rect area() const { return {0, 0, width_, height_}; }
  const Cell& at(std::uint16_t x, std::uint16_t y) const {
    return cells_[std::size_t{y} * width_ + x];
  }

  // Every cell blank in the default style, at a new size.
  void resize(std::uint16_t width, std::uint16_t height);
  void reset();

  // Writes `text` from (x, y) in `style`, in at most `max_width` columns and
  // never past the right edge; the column after the last one written.
  // Controls are skipped, a combining mark joins the character before it
  // (and is dropped with nothing before it), invalid bytes show as U+FFFD,
  // and a wide character that would not fit whole ends the text.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                           std::size_t max_width = SIZE_MAX);
  // Blank cells of `style` over the area (within the buffer).
  void fill(const Rect& area, Style style);
  // Every cell of the area keeps its character and gets `style` laid over
  // its own (Style::patched).
  void patch_style(const Rect& area, Style style);
  // One cell's style replaced, its character kept.
  void set_style(std::uint16_t x, std::uint16_t y, Style style);

  // The row as plain text (covered columns left out), for tests and tools.
  std::string row_text(std::uint16_t y) const;

 private:
  Cell& cell(std::uint16_t x, std::uint16_t y) { return cells_[std::size_t{y} * width_ + x]; }
  // Before (x, y) is overwritten: the other half of a wide character there
  // becomes blank.
  void split_wide(std::uint16_t x, std::uint16_t y);

  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::vector<Cell> cells_;
};

class Surface {
 public:
  Surface(std::uint16_t width, std::uint16_t height);

  // The frame to draw next, blank, at this size. A size different from the
  // last frame's makes the next flush clear the screen and draw everything.
  Buffer& begin_frame(std::uint16_t width, std::uint16_t height);

  // Appends to `out` the bytes that turn the screen as last flushed into the
  // frame; the frame becomes the screen as flushed.
  void flush(std::string& out);
  // The screen's content is unknown (a write failed, or another program had
  // the terminal): the next flush clears it and draws everything.
  void invalidate() { clear_next_ = true; }

 private:
  void move_to(std::string& out, std::uint16_t x, std::uint16_t y);

  Buffer current_;
  Buffer previous_;
  bool clear_next_ = true;
  // The terminal's pen and cursor after the last flush; a cursor column of
  // kUnknown after a write into the last column, where terminals differ.
  Style pen_;
  static constexpr std::uint16_t kUnknown = 0xffff;
  std::uint16_t cursor_x_ = kUnknown;
  std::uint16_t cursor_y_ = kUnknown;
};

}  // namespace quarlo::cli::tui
