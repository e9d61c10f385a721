// Styled and plain lines, and the repaint that rebuilds a client's terminal.
#include "session_host/emu/emu_render.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/utf8.h"
#include "session_host/emu/emu.h"

namespace quarlo::emu {
namespace {

void append_number(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_char(std::string& out, char32_t cp) {
  if (cp < 0x80) out += static_cast<char>(cp ? cp : U' ');
  else append_utf8(out, cp);
}

void append_zero_width(const Row& row, const Cell& c, std::string& out) {
  if (const CellExtra* e = row.extra(c))
    for (char32_t z : e->zero_width) append_utf8(out, z);
}

// Everything of a cell but its character (colours, flags, extra), read as
// two words: a run of one style compares three words a cell instead of four
// fields.
struct CellLook {
  std::uint64_t colours;
  std::uint32_t rest;
  bool operator==(const CellLook&) const = default;
};
static_assert(offsetof(Cell, fg) == 4 && offsetof(Cell, bg) == 8 && offsetof(Cell, flags) == 12 &&
              offsetof(Cell, extra) == 14 && sizeof(Cell) == 16);

CellLook look_of(const Cell& c) {
  CellLook l;
  const char* bytes = reinterpret_cast<const char*>(&c);
  std::memcpy(&l.colours, bytes + 4, sizeof l.colours);
  std::memcpy(&l.rest, bytes + 12, sizeof l.rest);
  return l;
}

// is_blank() read as two words: the default background, no flag and no
// extra in the last eight bytes, NUL or space in the first four.
bool blank_cell(const Cell& c) {
  static constexpr std::uint64_t tail = std::bit_cast<std::array<std::uint64_t, 2>>(Cell{})[1];
  std::uint64_t w;
  std::memcpy(&w, reinterpret_cast<const char*>(&c) + 8, sizeof w);
  return w == tail && (c.ch & ~char32_t{0x20}) == 0;
}

#if defined(__SSE2__)
// Four cells side by side: which of their words equal a model cell's (a
// byte mask, bit 4k+b for byte b of word k, over all four cells), and their
// four characters.
struct FourCells {
  int same;
  __m128i chars;
};

FourCells four_cells(const Cell* cells, __m128i model) {
  const auto* q = reinterpret_cast<const __m128i*>(cells);
  const __m128i a = _mm_loadu_si128(q), b = _mm_loadu_si128(q + 1);
  const __m128i c = _mm_loadu_si128(q + 2), d = _mm_loadu_si128(q + 3);
  const __m128i same = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(a, model), _mm_cmpeq_epi32(b, model)),
                                     _mm_and_si128(_mm_cmpeq_epi32(c, model), _mm_cmpeq_epi32(d, model)));
  return {_mm_movemask_epi8(same), _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d))};
}

// All four characters have no bit of `mask` set.
bool chars_clear_of(__m128i chars, __m128i mask) {
  return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(chars, mask), _mm_setzero_si128())) == 0xFFFF;
}
#endif

// Copies plain ASCII cells that look like `like` (the same colours, flags
// and extra) from cells[x] on, four at a step, while four whole cells
// qualify; returns where it stopped, for the cell-by-cell loop to finish.
std::size_t copy_ascii_run(const Cell* cells, std::size_t x, std::size_t end, const Cell& like,
                           char*& p) {
#if defined(__SSE2__)
  const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&like));
  const __m128i high = _mm_set1_epi32(~0x7F);
  const __m128i zero = _mm_setzero_si128();
  const __m128i space = _mm_set1_epi32(' ');
  for (; x + 4 <= end; x += 4) {
    // Every word but the character equal to `like`'s, each character
    // below 0x80.
    const FourCells f = four_cells(cells + x, want);
    if ((f.same & 0xFFF0) != 0xFFF0 || !chars_clear_of(f.chars, high)) break;
    __m128i chars = f.chars;
    chars = _mm_or_si128(chars, _mm_and_si128(_mm_cmpeq_epi32(chars, zero), space));
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(chars, zero), zero);
    const int four = _mm_cvtsi128_si32(bytes);
    std::memcpy(p, &four, 4);
    p += 4;
  }
#else
  (void)cells;
  (void)end;
  (void)like;
  (void)p;
#endif
  return x;
}

// Where a line's trailing blank cells start: whole groups of four are
// passed over at a step, the rest cell by cell.
std::size_t blank_tail_start(const Cell* cells, std::size_t end) {
#if defined(__SSE2__)
  static const Cell kBlank{};
  const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kBlank));
  const __m128i not_space = _mm_set1_epi32(~0x20);
  while (end >= 4) {
    // The background, flags and extra of a blank cell (the foreground does
    // not matter), and NUL or space.
    const FourCells f = four_cells(cells + end - 4, want);
    if ((f.same & 0xFF00) != 0xFF00 || !chars_clear_of(f.chars, not_space)) break;
    end -= 4;
  }
#endif
  while (end > 0 && blank_cell(cells[end - 1])) --end;
  return end;
}

struct Style {
  std::uint16_t attrs = 0;
  Color fg = Color::default_fg();
  Color bg = Color::default_bg();
  bool operator==(const Style&) const = default;
};

void append_sgr(const Style& s, std::string& out) {
  out += "\x1b[0";
  if (s.attrs & flag::kBold) out += ";1";
  if (s.attrs & flag::kDim) out += ";2";
  if (s.attrs & flag::kItalic) out += ";3";
  if (s.attrs & flag::kInverse) out += ";7";
  if (s.attrs & flag::kHidden) out += ";8";
  if (s.attrs & flag::kStrikeout) out += ";9";
  if (s.attrs & flag::kUnderlineMask) out += ";4";
  sgr_color_params(s.fg, 38, out);
  sgr_color_params(s.bg, 48, out);
  out += 'm';
}

// DEC private modes a repaint restores, in the order it writes them.
struct RepaintMode {
  std::uint16_t number;
  bool Modes::*bit;
};
constexpr RepaintMode kRepaintModes[] = {
    {2004, &Modes::bracketed_paste}, {1, &Modes::app_cursor},   {1000, &Modes::mouse_click},
    {1002, &Modes::mouse_drag},      {1003, &Modes::mouse_motion}, {1004, &Modes::focus},
    {1006, &Modes::mouse_sgr},       {1007, &Modes::alt_scroll},
};

// ESC ] 8 ; ; ESC \ ends a hyperlink, then the main screen, default
// rendition, home and a cleared screen.
constexpr std::string_view kPreamble = "\x1b]8;;\x1b\\\x1b[?1049l\x1b[0m\x1b[H\x1b[2J";
static_assert(kPreamble.size() == 26);

}  // namespace

void sgr_color_params(Color c, unsigned base, std::string& out) {
  std::uint32_t v = c.value();
  switch (c.kind()) {
    case Color::Kind::Named:
      if (v < 16) {
        // standard colour
      } else if (v >= Color::kDimBlack && v < Color::kDimBlack + 8u) {
        v -= Color::kDimBlack;
      } else {
        return;  // default foreground and background, cursor, bright and dim foreground
      }
      [[fallthrough]];
    case Color::Kind::Indexed:
      out += ';';
      append_number(out, base);
      out += ";5;";
      append_number(out, v);
      return;
    case Color::Kind::Rgb:
      out += ';';
      append_number(out, base);
      out += ";2;";
      append_number(out, c.r());
      out += ';';
      append_number(out, c.g());
      out += ';';
      append_number(out, c.b());
      return;
  }
}

void styled_line(const Row& row, std::string& out) {
  const Cell* cells = row.cells.data();
  const std::size_t end = blank_tail_start(cells, row.cells.size());
  Style cur;
  auto same_style = [&cur](const Cell& c) {
    return (c.flags & flag::kAttributes) == cur.attrs && c.fg == cur.fg && c.bg == cur.bg;
  };
  std::size_t x = 0;
  while (x < end) {
    const Cell& c = cells[x];
    if (c.has(flag::kWideSpacer)) {
      ++x;
      continue;
    }
    if (!same_style(c)) {
      cur = Style{static_cast<std::uint16_t>(c.flags & flag::kAttributes), c.fg, c.bg};
      append_sgr(cur, out);
    }
    if (c.has(flag::kLeadingWideSpacer)) {
      out += ' ';
      ++x;
      continue;
    }
    if (c.ch < 0x80 && !c.extra && !(c.flags & flag::kWideAny)) {
      // Capture renders every line that scrolls away: a run of plain ASCII
      // cells with this one's colours and flags is copied in the same pass
      // that finds its end.
      const CellLook look = look_of(c);
      const std::size_t at = out.size();
      out.resize(at + (end - x));
      char* const first = out.data() + at;
      char* p = first;
      *p++ = c.ch ? static_cast<char>(c.ch) : ' ';
      x = copy_ascii_run(cells, x + 1, end, c, p);
      while (x < end && cells[x].ch < 0x80 && look_of(cells[x]) == look) {
        const char32_t ch = cells[x].ch;
        *p++ = ch ? static_cast<char>(ch) : ' ';
        ++x;
      }
      out.resize(at + static_cast<std::size_t>(p - first));
      continue;
    }
    append_char(out, c.ch);
    if (c.extra) append_zero_width(row, c, out);
    ++x;
  }
  if (!(cur == Style{})) out += "\x1b[0m";
}

void plain_line(const Row& row, std::string& out) {
  const auto& cells = row.cells;
  // Trailing cells that would only add spaces are skipped up front; the
  // trim below handles the other white space.
  std::size_t end = cells.size();
  while (end > 0) {
    const Cell& c = cells[end - 1];
    bool empty = c.has(flag::kWideSpacer | flag::kLeadingWideSpacer) ||
                 ((c.ch == 0 || c.ch == U' ') &&
                  (!c.extra || row.extra(c)->zero_width.empty()));
    if (!empty) break;
    --end;
  }
  std::size_t start = out.size();
  for (std::size_t x = 0; x < end; ++x) {
    const Cell& c = cells[x];
    if (c.has(flag::kWideSpacer | flag::kLeadingWideSpacer)) continue;
    append_char(out, c.ch);
    if (c.extra) append_zero_width(row, c, out);
  }
  out.resize(start + trim_space_end(std::string_view(out).substr(start)).size());
}

void strip_csi(std::string_view in, std::string& out) {
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t esc = in.find("\x1b[", i);
    if (esc == std::string_view::npos) {
      out.append(in.substr(i));
      return;
    }
    out.append(in.substr(i, esc - i));
    std::size_t j = esc + 2;
    while (j < in.size()) {
      char ch = in[j++];
      if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) break;
    }
    i = j;
  }
}

// ---- repaint ----

std::optional<std::string> Emulator::render_repaint(std::uint64_t history, bool clear_scrollback,
                                                    bool styled, bool truncate) const {
  const Screen& scr = term_.screen();
  const bool with_history = history > 0 && !alt();

  // The newest history lines whose sizes, each plus CR LF, stay below the
  // budget; the walk stops at the first that does not fit.
  std::size_t total_lines = stored_and_scrollback();
  std::size_t taken = 0, history_bytes = 0;
  if (with_history) {
    std::uint64_t max = std::min<std::uint64_t>(history, history_available());
    const std::size_t stored = history_store_.size();
    for (std::uint64_t k = 0; k < max; ++k) {
      std::size_t i = total_lines - 1 - static_cast<std::size_t>(k);
      std::size_t size;
      if (i < stored) {
        size = history_store_.line(i).size();
      } else {
        line_buffer_.clear();
        styled_history_line(i, line_buffer_);
        size = line_buffer_.size();
      }
      if (history_bytes + size >= kRepaintHistoryBudget) break;
      history_bytes += size + 2;
      ++taken;
    }
  }

  std::string out;
  out.reserve(std::min<std::size_t>(
      kRepaintCap, 256 + history_bytes + std::size_t{scr.rows()} * (scr.cols() + 16u)));
  out += kPreamble;
  if (clear_scrollback) out += "\x1b[3J";
  if (with_history) {
    for (std::size_t i = total_lines - taken; i < total_lines; ++i) {
      styled_history_line(i, out);
      out += "\r\n";
    }
    // Blank lines push the history into the client terminal's own
    // scrollback before the screen is drawn over them.
    for (std::size_t k = 1; k < scr.rows(); ++k) out += "\r\n";
  }
  if (alt()) out += "\x1b[?1049h\x1b[H\x1b[2J";

  for (std::size_t y = 0; y < scr.rows(); ++y) {
    std::size_t row_start = out.size();
    out += "\x1b[";
    append_number(out, y + 1);
    out += ";1H\x1b[2K";
    if (styled) styled_line(scr.row(y), out);
    else plain_line(scr.row(y), out);
    if (out.size() + kRepaintTailRoom > kRepaintCap) {
      if (!truncate) return std::nullopt;
      out.resize(row_start);
      break;
    }
  }

  const Modes& m = term_.modes();
  for (bool pass : {false, true}) {
    for (const RepaintMode& rm : kRepaintModes) {
      if (m.*(rm.bit) != pass) continue;
      out += "\x1b[?";
      append_number(out, rm.number);
      out += pass ? 'h' : 'l';
    }
  }
  out += m.app_keypad ? "\x1b=" : "\x1b>";
  out += "\x1b[0m\x1b[";
  append_number(out, std::uint64_t{term_.cursor().y} + 1);
  out += ';';
  append_number(out, std::uint64_t{term_.cursor().x} + 1);
  out += 'H';
  out += m.cursor_visible ? "\x1b[?25h" : "\x1b[?25l";
  if (out.size() > kRepaintCap) return std::nullopt;
  return out;
}

std::string Emulator::render_snapshot(std::uint64_t history, bool clear_scrollback) const {
  if (history > 0)
    if (auto r = render_repaint(history, clear_scrollback, true, false)) return std::move(*r);
  if (auto r = render_repaint(0, clear_scrollback, true, false)) return std::move(*r);
  if (auto r = render_repaint(0, clear_scrollback, false, false)) return std::move(*r);
  if (auto r = render_repaint(0, clear_scrollback, false, true)) return std::move(*r);
  return {};
}

}  // namespace quarlo::emu
