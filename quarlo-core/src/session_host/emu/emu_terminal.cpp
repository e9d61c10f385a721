// Text, C0 controls, escape sequences and cursor movement.
#include "session_host/emu/emu_terminal.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "lib/char_width.h"

namespace quarlo::emu {
namespace {

std::uint16_t clamp_dim(std::uint16_t v) {
  return std::clamp<std::uint16_t>(v, 1, Terminal::kMaxDimension);
}

// DEC special graphics for 0x5F..0x7E (line drawing and a few symbols).
constexpr char32_t kDecGraphics[32] = {
    U'\u00A0', U'\u25C6', U'\u2592', U'\u2409', U'\u240C', U'\u240D', U'\u240A', U'\u00B0',
    U'\u00B1', U'\u2424', U'\u240B', U'\u2518', U'\u2510', U'\u250C', U'\u2514', U'\u253C',
    U'\u23BA', U'\u23BB', U'\u2500', U'\u23BC', U'\u23BD', U'\u251C', U'\u2524', U'\u2534',
    U'\u252C', U'\u2502', U'\u2264', U'\u2265', U'\u03C0', U'\u2260', U'\u00A3', U'\u00B7'};

}  // namespace

Terminal::Terminal(std::uint16_t cols, std::uint16_t rows, std::shared_ptr<EmulatorEvents> events)
    : cols_(clamp_dim(cols)),
      rows_(clamp_dim(rows)),
      main_(cols_, rows_, kDefaultScrollback),
      alt_(cols_, rows_, 0),
      events_(events ? std::move(events) : std::make_shared<EmulatorEvents>()) {
  bottom_ = rows_ - 1u;
  tabs_.assign(cols_, 0);
  for (std::size_t x = 8; x < cols_; x += 8) tabs_[x] = 1;
}

// ---- text ----

void Terminal::split_wide_at(Row& row, std::size_t col) {
  Cell& c = row.cells[col];
  if (c.has(flag::kWideSpacer) && col > 0) {
    Cell& w = row.cells[col - 1];
    w.ch = U' ';
    w.flags &= static_cast<std::uint16_t>(~flag::kWideAny);
    w.extra = 0;
  } else if (c.has(flag::kWide) && col + 1 < row.cells.size()) {
    Cell& s = row.cells[col + 1];
    s.ch = U' ';
    s.flags &= static_cast<std::uint16_t>(~flag::kWideAny);
    s.extra = 0;
  }
}

std::size_t Terminal::print_ascii(const char* p, std::size_t n) {
  if (charsets_[static_cast<std::size_t>(gl_)] != Charset::Ascii || modes_.insert ||
      pen_.needs_extra()) {
    print(static_cast<unsigned char>(p[0]));
    return 1;
  }
  if (cur_.pending_wrap) wrap_to_next_line();
  Row& row = screen().row(cur_.y);
  std::size_t x = cur_.x;
  std::size_t k = std::min<std::size_t>(n, cols_ - x);
  std::size_t last = x + k - 1;
  split_wide_at(row, x);
  split_wide_at(row, last);
  const bool wrapped = row.wrapped();
  Cell tmpl;
  tmpl.fg = pen_.fg;
  tmpl.bg = pen_.bg;
  tmpl.flags = pen_.attrs;
  // A cell is two words of which only the character changes along the run:
  // two plain stores a cell instead of one a field.
  static_assert(offsetof(Cell, ch) == 0 && sizeof(Cell) == 16 &&
                std::endian::native == std::endian::little);
  std::uint64_t words[2];
  std::memcpy(words, &tmpl, sizeof words);
  const std::uint64_t head = words[0] & ~std::uint64_t{0xFFFFFFFF};
  const std::uint64_t tail = words[1];
  char* out = reinterpret_cast<char*>(row.cells.data() + x);
  for (std::size_t i = 0; i < k; ++i, out += sizeof(Cell)) {
    const std::uint64_t w = head | static_cast<unsigned char>(p[i]);
    std::memcpy(out, &w, 8);
    std::memcpy(out + 8, &tail, 8);
  }
  if (wrapped) row.set_wrapped(true);
  last_char_ = static_cast<unsigned char>(p[k - 1]);
  if (last + 1 >= cols_) {
    cur_.x = static_cast<std::uint16_t>(cols_ - 1u);
    cur_.pending_wrap = modes_.autowrap;
  } else {
    cur_.x = static_cast<std::uint16_t>(last + 1);
  }
  return k;
}

void Terminal::print(char32_t cp) {
  if (cp < 0x80 && cp >= 0x5F && charsets_[static_cast<std::size_t>(gl_)] == Charset::DecGraphics)
    cp = kDecGraphics[cp - 0x5F];
  int w = char_width(cp);
  if (w == 0) {
    // C1 controls decoded from UTF-8 are not acted on.
    if (cp >= 0x80 && cp < 0xA0) return;
    attach_zero_width(cp);
    return;
  }
  if (w == 2 && cols_ < 2) {
    cp = U'\uFFFD';
    w = 1;
  }
  put_char(cp, w);
}

void Terminal::put_char(char32_t cp, int width) {
  if (cur_.pending_wrap) wrap_to_next_line();
  if (width == 2 && cur_.x + 1u >= cols_) {
    if (modes_.autowrap) {
      // The wide character moves to the next row; the cell it leaves says so.
      Row& row = screen().row(cur_.y);
      split_wide_at(row, cur_.x);
      Cell lead = blank();
      lead.flags = flag::kLeadingWideSpacer;
      row.cells[cur_.x] = lead;
      wrap_to_next_line();
    } else {
      cur_.x = static_cast<std::uint16_t>(cols_ - 2u);
    }
  }
  Row& row = screen().row(cur_.y);
  std::size_t x = cur_.x;
  auto w = static_cast<std::size_t>(width);
  if (modes_.insert) shift_right(row, x, w);
  const bool wrapped = row.wrapped();
  split_wide_at(row, x);
  split_wide_at(row, x + w - 1);
  Cell c;
  c.ch = cp;
  c.fg = pen_.fg;
  c.bg = pen_.bg;
  c.flags = static_cast<std::uint16_t>(pen_.attrs | (w == 2 ? flag::kWide : 0));
  row.cells[x] = c;
  if (pen_.needs_extra()) {
    CellExtra& e = row.make_extra(x);
    e.link = pen_.link;
    e.has_underline_color = pen_.has_underline_color;
    e.underline_color = pen_.underline_color;
  }
  if (w == 2) {
    Cell s = c;
    s.ch = 0;
    s.flags = static_cast<std::uint16_t>(pen_.attrs | flag::kWideSpacer);
    s.extra = 0;
    row.cells[x + 1] = s;
  }
  if (wrapped) row.set_wrapped(true);
  last_char_ = cp;
  if (x + w >= cols_) {
    cur_.x = static_cast<std::uint16_t>(cols_ - 1u);
    cur_.pending_wrap = modes_.autowrap;
  } else {
    cur_.x = static_cast<std::uint16_t>(x + w);
  }
}

void Terminal::attach_zero_width(char32_t cp) {
  std::size_t x;
  if (cur_.pending_wrap) x = cur_.x;
  else if (cur_.x > 0) x = cur_.x - 1u;
  else return;
  Row& row = screen().row(cur_.y);
  if (row.cells[x].has(flag::kWideSpacer) && x > 0) --x;
  if (row.cells[x].has(flag::kLeadingWideSpacer)) return;
  const CellExtra* have = row.extra(x);
  if (have && have->zero_width.size() >= kMaxZeroWidthPerCell) return;
  row.make_extra(x).zero_width.push_back(cp);
}

void Terminal::repeat_last(std::size_t n) {
  char32_t cp = last_char_;
  if (!cp) return;
  int w = char_width(cp);
  if (w <= 0) return;
  for (std::size_t i = 0; i < n; ++i) put_char(cp, w);
}

// ---- lines and cursor ----

void Terminal::line_feed() {
  cur_.pending_wrap = false;
  if (cur_.y == bottom_) {
    screen().scroll_up(top_, bottom_, 1, blank());
  } else if (cur_.y + 1u < rows_) {
    ++cur_.y;
  }
}

void Terminal::reverse_index() {
  cur_.pending_wrap = false;
  if (cur_.y == top_) {
    screen().scroll_down(top_, bottom_, 1, blank());
  } else if (cur_.y > 0) {
    --cur_.y;
  }
}

void Terminal::wrap_to_next_line() {
  screen().row(cur_.y).set_wrapped(true);
  cur_.x = 0;
  line_feed();
}

void Terminal::move_to(long x, long y) {
  cur_.x = static_cast<std::uint16_t>(std::clamp<long>(x, 0, cols_ - 1));
  cur_.y = static_cast<std::uint16_t>(std::clamp<long>(y, 0, rows_ - 1));
  cur_.pending_wrap = false;
}

void Terminal::move_to_origin(long x, long y) {
  if (modes_.origin) {
    y = std::clamp<long>(y + static_cast<long>(top_), static_cast<long>(top_),
                         static_cast<long>(bottom_));
  }
  move_to(x, y);
}

void Terminal::cursor_up(std::size_t n) {
  long limit = cur_.y >= top_ ? static_cast<long>(top_) : 0;
  move_to(cur_.x, std::max<long>(static_cast<long>(cur_.y) - static_cast<long>(n), limit));
}

void Terminal::cursor_down(std::size_t n) {
  long limit = cur_.y <= bottom_ ? static_cast<long>(bottom_) : rows_ - 1;
  move_to(cur_.x, std::min<long>(static_cast<long>(cur_.y) + static_cast<long>(n), limit));
}

void Terminal::tab_forward(std::size_t n) {
  std::size_t x = cur_.x;
  while (n-- && x + 1 < cols_) {
    ++x;
    while (x + 1 < cols_ && !tabs_[x]) ++x;
  }
  cur_.x = static_cast<std::uint16_t>(x);
  cur_.pending_wrap = false;
}

void Terminal::tab_backward(std::size_t n) {
  std::size_t x = cur_.x;
  while (n-- && x > 0) {
    --x;
    while (x > 0 && !tabs_[x]) --x;
  }
  cur_.x = static_cast<std::uint16_t>(x);
  cur_.pending_wrap = false;
}

void Terminal::save_cursor() {
  SavedCursor& s = saved_[modes_.alt_screen ? 1 : 0];
  s.valid = true;
  s.x = cur_.x;
  s.y = cur_.y;
  s.pending_wrap = cur_.pending_wrap;
  s.pen = pen_;
  s.origin = modes_.origin;
  s.charsets = charsets_;
  s.gl = gl_;
}

void Terminal::restore_cursor() {
  const SavedCursor& s = saved_[modes_.alt_screen ? 1 : 0];
  if (!s.valid) {
    // Nothing saved: the power-on state.
    pen_ = Pen{};
    modes_.origin = false;
    charsets_ = {};
    gl_ = 0;
    move_to(0, 0);
    return;
  }
  pen_ = s.pen;
  modes_.origin = s.origin;
  charsets_ = s.charsets;
  gl_ = s.gl;
  move_to(s.x, s.y);
  cur_.pending_wrap = s.pending_wrap && s.x == cols_ - 1u && modes_.autowrap;
}

void Terminal::set_scroll_region(std::size_t top1, std::size_t bottom1) {
  std::size_t top = top1 ? top1 - 1 : 0;
  std::size_t bottom = bottom1 ? std::min<std::size_t>(bottom1, rows_) - 1 : rows_ - 1u;
  if (top >= bottom) return;
  top_ = top;
  bottom_ = bottom;
  move_to_origin(0, 0);
}

// ---- C0 and escape sequences ----

void Terminal::execute(std::uint8_t c) {
  last_char_ = 0;
  switch (c) {
    case 0x08:  // BS
      if (cur_.x > 0) --cur_.x;
      cur_.pending_wrap = false;
      break;
    case 0x09:  // HT
      tab_forward(1);
      break;
    case 0x0A:  // LF
    case 0x0B:  // VT
    case 0x0C:  // FF
      line_feed();
      if (modes_.newline) cur_.x = 0;
      break;
    case 0x0D:  // CR
      cur_.x = 0;
      cur_.pending_wrap = false;
      break;
    case 0x0E:  // SO
      gl_ = 1;
      break;
    case 0x0F:  // SI
      gl_ = 0;
      break;
    default:
      // BEL is dropped; CAN and SUB only end a sequence (the parser did).
      break;
  }
}

void Terminal::esc_dispatch(const EscSeq& e) {
  last_char_ = 0;
  if (e.inter_count == 0) {
    switch (e.final) {
      case '7':
        save_cursor();
        break;
      case '8':
        restore_cursor();
        break;
      case 'D':
        line_feed();
        break;
      case 'E':
        line_feed();
        cur_.x = 0;
        break;
      case 'H':
        tabs_[cur_.x] = 1;
        break;
      case 'M':
        reverse_index();
        break;
      case 'c':
        full_reset();
        break;
      case '=':
        modes_.app_keypad = true;
        break;
      case '>':
        modes_.app_keypad = false;
        break;
      default:
        break;
    }
    return;
  }
  if (e.inter_count != 1) return;
  std::uint8_t i = e.inter[0];
  if (i == '#' && e.final == '8') {
    screen_alignment();
  } else if (i >= '(' && i <= '+') {
    std::size_t g = static_cast<std::size_t>(i - '(');
    if (e.final == 'B') charsets_[g] = Charset::Ascii;
    else if (e.final == '0') charsets_[g] = Charset::DecGraphics;
  }
}

void Terminal::screen_alignment() {
  Cell e;
  e.ch = U'E';
  for (std::size_t y = 0; y < rows_; ++y) screen().row(y).reset(cols_, e);
  top_ = 0;
  bottom_ = rows_ - 1u;
  move_to(0, 0);
}

void Terminal::full_reset() {
  if (hooks_) hooks_->before_full_reset();
  modes_ = Modes{};
  main_.clear_scrollback();
  for (Screen* s : {&main_, &alt_})
    for (std::size_t y = 0; y < rows_; ++y) s->row(y).reset(cols_, Cell{});
  cur_ = Cursor{};
  pen_ = Pen{};
  top_ = 0;
  bottom_ = rows_ - 1u;
  tabs_.assign(cols_, 0);
  for (std::size_t x = 8; x < cols_; x += 8) tabs_[x] = 1;
  charsets_ = {};
  gl_ = 0;
  last_char_ = 0;
  saved_[0] = SavedCursor{};
  saved_[1] = SavedCursor{};
  title_.clear();
  title_stack_.clear();
  cursor_style_ = 0;
  modify_other_keys_ = 0;
  for (int i = 0; i < 2; ++i) {
    keyboard_stack_[i].clear();
    keyboard_flags_[i] = 0;
  }
  palette_set_ = {};
  dynamic_set_ = {};
}

}  // namespace quarlo::emu
