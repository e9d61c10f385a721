#include "tui/term/surface.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "lib/char_width.h"
#include "lib/utf8.h"

namespace quarlo::cli::tui {
namespace {

// A small text built on the stack: SGR parameters are a few dozen bytes.
class Params {
 public:
  void number(unsigned n) {
    if (len_ + 12 > sizeof buf_) return;  // never: a style needs at most 22 bytes
    if (len_ > 0) buf_[len_++] = ';';
    auto r = std::to_chars(buf_ + len_, buf_ + sizeof buf_, n);
    len_ = static_cast<std::size_t>(r.ptr - buf_);
  }
  void colour(const Color& c, bool background) {
    const unsigned base = background ? 40 : 30;
    switch (c.kind) {
      case Color::Kind::kDefault:
        number(base + 9);
        break;
      case Color::Kind::kNamed:
        number(c.index < 8 ? base + c.index : base + 60 + (c.index - 8u));
        break;
      case Color::Kind::kPalette:
        number(base + 8);
        number(5);
        number(c.index);
        break;
    }
  }
  std::string_view view() const { return {buf_, len_}; }
  std::size_t size() const { return len_; }

 private:
  char buf_[64];
  std::size_t len_ = 0;
};

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

}  // namespace

void append_sgr_change(std::string& out, const Style& from, const Style& to) {
  if (from == to) return;
  Params changes;
  if (from.bold != to.bold) changes.number(to.bold ? 1 : 22);
  if (from.reversed != to.reversed) changes.number(to.reversed ? 7 : 27);
  if (from.fg != to.fg) changes.colour(to.fg, false);
  if (from.bg != to.bg) changes.colour(to.bg, true);
  Params reset;
  reset.number(0);
  if (to.bold) reset.number(1);
  if (to.reversed) reset.number(7);
  if (!to.fg.is_default()) reset.colour(to.fg, false);
  if (!to.bg.is_default()) reset.colour(to.bg, true);
  out += "\x1b[";
  out += reset.size() < changes.size() ? reset.view() : changes.view();
  out += 'm';
}

Rect Rect::inner(std::uint16_t margin) const {
  if (width < 2 * margin || height < 2 * margin) return {x, y, 0, 0};
  return {static_cast<std::uint16_t>(x + margin), static_cast<std::uint16_t>(y + margin),
          static_cast<std::uint16_t>(width - 2 * margin),
          static_cast<std::uint16_t>(height - 2 * margin)};
}

Rect Rect::intersection(const Rect& o) const {
  const std::uint16_t x0 = std::max(x, o.x), y0 = std::max(y, o.y);
  const std::uint16_t x1 = std::min(right(), o.right()), y1 = std::min(bottom(), o.bottom());
  if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
  return {x0, y0, static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0)};
}

// ---- cells and buffer ------------------------------------------------------------

void Cell::set_symbol(std::string_view utf8, std::uint8_t columns) {
  bytes.fill(0);
  size = static_cast<std::uint8_t>(std::min(utf8.size(), kMaxSymbolBytes));
  if (size > 0) std::memcpy(bytes.data(), utf8.data(), size);
  width = columns;
}

bool Cell::operator==(const Cell& o) const {
  static_assert(offsetof(Cell, size) == kMaxSymbolBytes && std::is_trivially_copyable_v<Cell>);
  std::uint64_t mine[2], theirs[2];
  std::memcpy(mine, this, sizeof mine);
  std::memcpy(theirs, &o, sizeof theirs);
  return mine[0] == theirs[0] && mine[1] == theirs[1] && style == o.style;
}

void Cell::append_mark(std::string_view utf8) {
  if (size + utf8.size() > kMaxSymbolBytes) return;
  std::memcpy(bytes.data() + size, utf8.data(), utf8.size());
  size = static_cast<std::uint8_t>(size + utf8.size());
}

Buffer::Buffer(std::uint16_t width, std::uint16_t height) { resize(width, height); }

void Buffer::resize(std::uint16_t width, std::uint16_t height) {
  width_ = width;
  height_ = height;
  cells_.assign(std::size_t{width} * height, Cell{});
}

void Buffer::reset() {
  if (cells_.empty()) return;
  // One blank cell, then copies of what is blank so far, doubling: whole
  // blocks of memory instead of a cell at a time.
  cells_[0] = Cell{};
  for (std::size_t done = 1; done < cells_.size();) {
    const std::size_t n = std::min(done, cells_.size() - done);
    std::memcpy(static_cast<void*>(cells_.data() + done), cells_.data(), n * sizeof(Cell));
    done += n;
  }
}

void Buffer::split_wide(std::uint16_t x, std::uint16_t y) {
  Cell& c = cell(x, y);
  if (c.width == 0 && x > 0) {
    cell(static_cast<std::uint16_t>(x - 1), y).set_symbol(" ", 1);
  } else if (c.width == 2 && x + 1 < width_) {
    cell(static_cast<std::uint16_t>(x + 1), y).set_symbol(" ", 1);
  }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 Style style, std::size_t max_width) {
  if (y >= height_ || x >= width_) return x;
  const std::size_t limit = std::min<std::size_t>(width_, x + std::min<std::size_t>(max_width, width_));
  std::size_t col = x;
  std::size_t last = SIZE_MAX;  // the cell written last, for combining marks
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t begin = i;
    char32_t ch = static_cast<unsigned char>(text[i]);
    if (ch < 0x80) {
      ++i;  // most text is ASCII
    } else {
      auto cp = utf8_decode_at(text, i);
      ch = cp ? *cp : 0xfffd;
    }
    const std::string_view bytes =
        ch == 0xfffd ? std::string_view("\xef\xbf\xbd") : text.substr(begin, i - begin);
    if (is_control(ch)) continue;
    const int w = char_width(ch);
    if (w == 0) {
      if (last != SIZE_MAX) cell(static_cast<std::uint16_t>(last), y).append_mark(bytes);
      continue;
    }
    if (col + static_cast<std::size_t>(w) > limit) break;
    const auto cx = static_cast<std::uint16_t>(col);
    split_wide(cx, y);
    if (w == 2) split_wide(static_cast<std::uint16_t>(cx + 1), y);
    Cell& c = cell(cx, y);
    c.set_symbol(bytes, static_cast<std::uint8_t>(w));
    c.style = style;
    if (w == 2) {
      Cell& covered = cell(static_cast<std::uint16_t>(cx + 1), y);
      covered.set_symbol({}, 0);
      covered.style = style;
    }
    last = col;
    col += static_cast<std::size_t>(w);
  }
  return static_cast<std::uint16_t>(col);
}

void Buffer::fill(const Rect& area, Style style) {
  const Rect a = area.intersection(this->area());
  if (a.empty()) return;
  for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
    // A wide character cut by the area's edge loses its outer half too.
    split_wide(a.x, y);
    split_wide(static_cast<std::uint16_t>(a.right() - 1), y);
    for (std::uint16_t x = a.x; x < a.right(); ++x) {
      Cell& c = cell(x, y);
      c.set_symbol(" ", 1);
      c.style = style;
    }
  }
}

void Buffer::patch_style(const Rect& area, Style style) {
  const Rect a = area.intersection(this->area());
  for (std::uint16_t y = a.y; y < a.bottom(); ++y)
    for (std::uint16_t x = a.x; x < a.right(); ++x) {
      Cell& c = cell(x, y);
      c.style = c.style.patched(style);
    }
}

void Buffer::set_style(std::uint16_t x, std::uint16_t y, Style style) {
  if (x < width_ && y < height_) cell(x, y).style = style;
}

std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  if (y >= height_) return out;
  for (std::uint16_t x = 0; x < width_; ++x) out += at(x, y).symbol();
  return out;
}

// ---- surface ---------------------------------------------------------------------

Surface::Surface(std::uint16_t width, std::uint16_t height)
    : current_(width, height), previous_(width, height) {}

Buffer& Surface::begin_frame(std::uint16_t width, std::uint16_t height) {
  if (width != current_.width() || height != current_.height()) {
    current_.resize(width, height);
    previous_.resize(width, height);
    clear_next_ = true;
  } else {
    current_.reset();
  }
  return current_;
}

void Surface::move_to(std::string& out, std::uint16_t x, std::uint16_t y) {
  char buf[16];
  out += "\x1b[";
  auto r = std::to_chars(buf, buf + sizeof buf, y + 1);
  out.append(buf, r.ptr);
  out += ';';
  r = std::to_chars(buf, buf + sizeof buf, x + 1);
  out.append(buf, r.ptr);
  out += 'H';
  cursor_x_ = x;
  cursor_y_ = y;
}

void Surface::flush(std::string& out) {
  static const Cell kBlank;
  const bool clear = clear_next_;
  if (clear) {
    // The erase takes the pen's background: the pen is reset first.
    out += "\x1b[0m\x1b[2J";
    pen_ = Style{};
    cursor_x_ = cursor_y_ = kUnknown;
  }
  const std::uint16_t w = current_.width(), h = current_.height();
  for (std::uint16_t y = 0; y < h; ++y) {
    for (std::uint16_t x = 0; x < w; ++x) {
      const Cell& c = current_.at(x, y);
      if (c.covered()) continue;  // drawn with the wide character before it
      if (c == (clear ? kBlank : previous_.at(x, y))) continue;
      if (cursor_x_ != x || cursor_y_ != y) move_to(out, x, y);
      if (c.style != pen_) {
        append_sgr_change(out, pen_, c.style);
        pen_ = c.style;
      }
      out += c.symbol();
      const unsigned next = x + c.width;
      // At the last column terminals wait to wrap; where the cursor stands
      // then differs between them.
      cursor_x_ = next < w ? static_cast<std::uint16_t>(next) : kUnknown;
    }
  }
  std::swap(previous_, current_);
  clear_next_ = false;
}

}  // namespace quarlo::cli::tui
