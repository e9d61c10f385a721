// Control sequences: cursor motion, editing, scrolling, tab stops and SGR.
#include <algorithm>

#include "session_host/emu/emu_terminal.h"

namespace quarlo::emu {

void Terminal::csi_dispatch(const CsiSeq& s) {
  const std::uint8_t f = s.final;
  if (f != 'b') last_char_ = 0;
  const std::uint8_t inter = s.intermediate();
  if (s.inter_count > 1) return;
  if (s.prefix != 0 && s.prefix != '?' && inter == 0) {
    // CSI > ... m and CSI = / > / < ... u and CSI > c.
    if (f == 'u') keyboard_op(s);
    else if (f == 'm' && s.prefix == '>') {
      if (s.raw(0) == 4) modify_other_keys_ = s.count > 1 ? s.raw(1) : 0;
    } else if (f == 'c' && s.prefix == '>' && s.raw(0) == 0) {
      reply("\x1b[>1;10;0c");
    }
    return;
  }
  if (s.prefix == '?') {
    if (inter == '$' && f == 'p') report_mode(s);
    else if (inter) return;
    else if (f == 'h') set_mode(s, true);
    else if (f == 'l') set_mode(s, false);
    else if (f == 'u') keyboard_op(s);
    else if (f == 'W' && s.raw(0) == 5) {
      tabs_.assign(cols_, 0);
      for (std::size_t x = 8; x < cols_; x += 8) tabs_[x] = 1;
    }
    return;
  }
  if (inter == '$') {
    if (f == 'p') report_mode(s);
    return;
  }
  if (inter == ' ') {
    if (f == 'q') cursor_style_ = s.raw(0) > 6 ? cursor_style_ : s.raw(0);
    return;
  }
  if (inter) return;

  const std::size_t n = s.param(0, 1);
  const long x = cur_.x, y = cur_.y;
  switch (f) {
    case '@':
      insert_chars(n);
      break;
    case 'A':
      cursor_up(n);
      break;
    case 'B':
    case 'e':
      cursor_down(n);
      break;
    case 'C':
    case 'a':
      move_to(x + static_cast<long>(n), y);
      break;
    case 'D':
      move_to(x - static_cast<long>(n), y);
      break;
    case 'E':
      cursor_down(n);
      cur_.x = 0;
      break;
    case 'F':
      cursor_up(n);
      cur_.x = 0;
      break;
    case 'G':
    case '`':
      move_to(static_cast<long>(n) - 1, y);
      break;
    case 'H':
    case 'f':
      move_to_origin(static_cast<long>(s.param(1, 1)) - 1, static_cast<long>(n) - 1);
      break;
    case 'I':
      tab_forward(n);
      break;
    case 'J':
      erase_in_display(s.raw(0));
      break;
    case 'K':
      erase_in_line(s.raw(0));
      break;
    case 'L':
      insert_lines(n);
      break;
    case 'M':
      delete_lines(n);
      break;
    case 'P':
      delete_chars(n);
      break;
    case 'S':
      screen().scroll_up(top_, bottom_, n, blank());
      break;
    case 'T':
      // With more than one parameter this is a mouse-tracking request.
      if (s.count <= 1) screen().scroll_down(top_, bottom_, n, blank());
      break;
    case 'X':
      erase_cells(cur_.y, cur_.x, std::min<std::size_t>(cur_.x + n, cols_));
      cur_.pending_wrap = false;
      break;
    case 'Z':
      tab_backward(n);
      break;
    case 'b':
      repeat_last(n);
      break;
    case 'c':
      if (s.raw(0) == 0) reply("\x1b[?62;22c");
      break;
    case 'd':
      move_to_origin(x, static_cast<long>(n) - 1);
      break;
    case 'g':
      if (s.raw(0) == 0) tabs_[cur_.x] = 0;
      else if (s.raw(0) == 3) std::fill(tabs_.begin(), tabs_.end(), 0);
      break;
    case 'h':
      set_mode(s, true);
      break;
    case 'l':
      set_mode(s, false);
      break;
    case 'm':
      select_graphic_rendition(s);
      break;
    case 'n':
      if (s.raw(0) == 5) {
        reply("\x1b[0n");
      } else if (s.raw(0) == 6) {
        std::size_t row = cur_.y + 1u;
        if (modes_.origin) row -= top_;
        reply("\x1b[" + std::to_string(row) + ";" + std::to_string(cur_.x + 1u) + "R");
      }
      break;
    case 'r':
      set_scroll_region(s.raw(0), s.raw(1));
      break;
    case 's':
      save_cursor();
      break;
    case 't':
      window_op(s);
      break;
    case 'u':
      restore_cursor();
      break;
    default:
      break;
  }
}

// ---- editing ----

void Terminal::erase_cells(std::size_t y, std::size_t from, std::size_t to) {
  if (from >= to) return;
  Row& row = screen().row(y);
  split_wide_at(row, from);
  split_wide_at(row, to - 1);
  row.fill(from, to, blank());
}

void Terminal::erase_in_line(int mode) {
  cur_.pending_wrap = false;
  switch (mode) {
    case 0:
      erase_cells(cur_.y, cur_.x, cols_);
      break;
    case 1:
      erase_cells(cur_.y, 0, cur_.x + 1u);
      break;
    case 2:
      erase_cells(cur_.y, 0, cols_);
      break;
    default:
      break;
  }
}

void Terminal::erase_in_display(int mode) {
  Screen& scr = screen();
  switch (mode) {
    case 0:
      erase_in_line(0);
      for (std::size_t y = cur_.y + 1u; y < rows_; ++y) scr.row(y).reset(cols_, blank());
      break;
    case 1:
      erase_in_line(1);
      for (std::size_t y = 0; y < cur_.y; ++y) scr.row(y).reset(cols_, blank());
      break;
    case 2: {
      cur_.pending_wrap = false;
      if (!modes_.alt_screen) {
        // The cleared screen's text stays reachable: its rows down to the
        // last one that shows anything move into the scrollback first.
        std::size_t used = rows_;
        while (used > 0 && row_is_blank(scr.row(used - 1))) --used;
        if (used) scr.scroll_up(0, rows_ - 1u, used, blank());
      }
      for (std::size_t y = 0; y < rows_; ++y) scr.row(y).reset(cols_, blank());
      break;
    }
    case 3:
      if (!modes_.alt_screen && hooks_) hooks_->before_erase_saved_lines();
      scr.clear_scrollback();
      break;
    default:
      break;
  }
}

void Terminal::shift_right(Row& row, std::size_t x, std::size_t n) {
  auto& cells = row.cells;
  const bool wrapped = row.wrapped();
  split_wide_at(row, x);
  std::size_t keep = cols_ - x - n;
  if (keep) {
    std::move_backward(cells.begin() + static_cast<std::ptrdiff_t>(x),
                       cells.begin() + static_cast<std::ptrdiff_t>(x + keep), cells.end());
    // A wide character pushed to the last column lost its second half.
    if (cells.back().has(flag::kWide)) {
      cells.back().ch = U' ';
      cells.back().flags &= static_cast<std::uint16_t>(~flag::kWideAny);
    }
  }
  std::fill(cells.begin() + static_cast<std::ptrdiff_t>(x),
            cells.begin() + static_cast<std::ptrdiff_t>(x + n), blank());
  keep_wrap_at_end(row, x + n, wrapped);
}

void Terminal::keep_wrap_at_end(Row& row, std::size_t from, bool wrapped) {
  for (std::size_t i = from; i + 1 < cols_; ++i)
    row.cells[i].flags &= static_cast<std::uint16_t>(~flag::kWrap);
  row.set_wrapped(wrapped);
}

void Terminal::insert_chars(std::size_t n) {
  cur_.pending_wrap = false;
  shift_right(screen().row(cur_.y), cur_.x, std::min<std::size_t>(n, cols_ - cur_.x));
}

void Terminal::delete_chars(std::size_t n) {
  cur_.pending_wrap = false;
  Row& row = screen().row(cur_.y);
  auto& cells = row.cells;
  std::size_t x = cur_.x;
  n = std::min<std::size_t>(n, cols_ - x);
  const bool wrapped = row.wrapped();
  split_wide_at(row, x);
  if (x + n < cols_) split_wide_at(row, x + n - 1);
  std::move(cells.begin() + static_cast<std::ptrdiff_t>(x + n), cells.end(),
            cells.begin() + static_cast<std::ptrdiff_t>(x));
  std::fill(cells.end() - static_cast<std::ptrdiff_t>(n), cells.end(), blank());
  keep_wrap_at_end(row, x, wrapped);
}

void Terminal::insert_lines(std::size_t n) {
  if (cur_.y < top_ || cur_.y > bottom_) return;
  screen().scroll_down(cur_.y, bottom_, n, blank());
  cur_.x = 0;
  cur_.pending_wrap = false;
}

void Terminal::delete_lines(std::size_t n) {
  if (cur_.y < top_ || cur_.y > bottom_) return;
  // Deleted lines are gone, never scrollback, even at the top of the screen.
  screen().scroll_up(cur_.y, bottom_, n, blank(), false);
  cur_.x = 0;
  cur_.pending_wrap = false;
}

// ---- SGR ----

namespace {

// Reads an extended colour (38/48/58) starting at parameter i (the 38 itself);
// returns the index of its last parameter, or i when malformed.
int read_extended_color(const CsiSeq& s, int i, Color& out, bool& ok) {
  ok = false;
  int kind_at = i + 1;
  if (kind_at >= s.count) return s.count - 1;
  bool colon = s.is_sub(kind_at);
  std::uint16_t kind = s.raw(kind_at);
  if (kind == 5) {
    if (kind_at + 1 >= s.count) return s.count - 1;
    std::uint16_t v = s.raw(kind_at + 1);
    if (v <= 255) {
      out = Color::indexed(static_cast<std::uint8_t>(v));
      ok = true;
    }
    return kind_at + 1;
  }
  if (kind == 2) {
    int first = kind_at + 1;
    if (colon) {
      // 38:2:<colour space>:r:g:b, or 38:2:r:g:b when only three follow.
      int subs = 0;
      while (first + subs < s.count && s.is_sub(first + subs)) ++subs;
      if (subs >= 4) ++first;
    }
    if (first + 2 >= s.count) return s.count - 1;
    std::uint16_t r = s.raw(first), g = s.raw(first + 1), b = s.raw(first + 2);
    if (r <= 255 && g <= 255 && b <= 255) {
      out = Color::rgb(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                       static_cast<std::uint8_t>(b));
      ok = true;
    }
    return first + 2;
  }
  return kind_at;
}

void set_underline(std::uint16_t& attrs, Underline u) {
  attrs = static_cast<std::uint16_t>((attrs & ~flag::kUnderlineMask) |
                                     (static_cast<std::uint16_t>(u) << flag::kUnderlineShift));
}

}  // namespace

void Terminal::select_graphic_rendition(const CsiSeq& s) {
  if (s.count == 0) {
    Pen keep_link;
    keep_link.link = pen_.link;
    pen_ = keep_link;
    return;
  }
  for (int i = 0; i < s.count; ++i) {
    std::uint16_t p = s.raw(i);
    // A stray sub-parameter (after one this code does not know) is skipped.
    if (s.is_sub(i)) continue;
    auto& a = pen_.attrs;
    switch (p) {
      case 0: {
        auto link = pen_.link;
        pen_ = Pen{};
        pen_.link = link;
        break;
      }
      case 1: a |= flag::kBold; break;
      case 2: a |= flag::kDim; break;
      case 3: a |= flag::kItalic; break;
      case 4:
        if (i + 1 < s.count && s.is_sub(i + 1)) {
          std::uint16_t style = s.raw(++i);
          if (style <= 5) set_underline(a, static_cast<Underline>(style));
        } else {
          set_underline(a, Underline::Single);
        }
        break;
      case 7: a |= flag::kInverse; break;
      case 8: a |= flag::kHidden; break;
      case 9: a |= flag::kStrikeout; break;
      case 21: set_underline(a, Underline::Double); break;
      case 22: a &= static_cast<std::uint16_t>(~(flag::kBold | flag::kDim)); break;
      case 23: a &= static_cast<std::uint16_t>(~flag::kItalic); break;
      case 24: set_underline(a, Underline::None); break;
      case 27: a &= static_cast<std::uint16_t>(~flag::kInverse); break;
      case 28: a &= static_cast<std::uint16_t>(~flag::kHidden); break;
      case 29: a &= static_cast<std::uint16_t>(~flag::kStrikeout); break;
      case 39: pen_.fg = Color::default_fg(); break;
      case 49: pen_.bg = Color::default_bg(); break;
      case 59: pen_.has_underline_color = false; break;
      case 38:
      case 48:
      case 58: {
        Color c;
        bool ok = false;
        i = read_extended_color(s, i, c, ok);
        if (!ok) break;
        if (p == 38) pen_.fg = c;
        else if (p == 48) pen_.bg = c;
        else {
          pen_.underline_color = c;
          pen_.has_underline_color = true;
        }
        break;
      }
      default:
        if (p >= 30 && p <= 37) pen_.fg = Color::named(static_cast<std::uint16_t>(p - 30));
        else if (p >= 40 && p <= 47) pen_.bg = Color::named(static_cast<std::uint16_t>(p - 40));
        else if (p >= 90 && p <= 97) pen_.fg = Color::named(static_cast<std::uint16_t>(p - 90 + 8));
        else if (p >= 100 && p <= 107) pen_.bg = Color::named(static_cast<std::uint16_t>(p - 100 + 8));
        // Blink (5, 6, 25) and fonts are not kept.
        break;
    }
  }
}

}  // namespace quarlo::emu
