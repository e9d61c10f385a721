#include "support/emu_dump.h"

#include <sstream>

namespace quarlo::test {

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string row_text(const emu::Row& row) {
  std::string out;
  for (std::size_t x = 0; x < row.cells.size(); ++x) {
    const emu::Cell& c = row.cells[x];
    if (c.has(emu::flag::kWideSpacer) || c.has(emu::flag::kLeadingWideSpacer)) continue;
    out += c.ch ? utf8(c.ch) : " ";
    if (const emu::CellExtra* e = row.extra(x))
      for (char32_t z : e->zero_width) out += utf8(z);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string screen_text(const emu::Terminal& t) {
  std::string out;
  for (std::size_t y = 0; y < t.rows(); ++y) out += row_text(t.screen().row(y)) + "\n";
  return out;
}

std::string scrollback_text(const emu::Terminal& t) {
  std::string out;
  const emu::Screen& s = t.screen();
  for (long y = -static_cast<long>(s.scrollback()); y < 0; ++y) out += row_text(s.line(y)) + "\n";
  return out;
}

namespace {

void dump_color(std::ostream& o, emu::Color c) {
  o << static_cast<int>(c.kind()) << ':' << c.value();
}

void dump_screen(std::ostream& o, const emu::Screen& s) {
  o << "screen " << s.cols() << 'x' << s.rows() << " sb=" << s.scrollback() << '/'
    << s.scrollback_limit() << '\n';
  for (long y = -static_cast<long>(s.scrollback()); y < static_cast<long>(s.rows()); ++y) {
    const emu::Row& r = s.line(y);
    o << y << ':';
    for (std::size_t x = 0; x < r.cells.size(); ++x) {
      const emu::Cell& c = r.cells[x];
      o << ' ' << static_cast<std::uint32_t>(c.ch) << '/';
      dump_color(o, c.fg);
      o << '/';
      dump_color(o, c.bg);
      o << '/' << c.flags;
      if (const emu::CellExtra* e = r.extra(x)) {
        o << "/x";
        for (char32_t z : e->zero_width) o << '+' << static_cast<std::uint32_t>(z);
        if (e->link) o << "/L" << e->link->id << '|' << e->link->uri;
        if (e->has_underline_color) {
          o << "/U";
          dump_color(o, e->underline_color);
        }
      }
    }
    o << '\n';
  }
}

}  // namespace

std::string full_dump(const emu::Terminal& t) {
  std::ostringstream o;
  auto c = t.cursor();
  const emu::Modes& m = t.modes();
  o << "cursor " << c.x << ',' << c.y << " pw=" << t.cursor_pending_wrap() << '\n';
  o << "modes " << m.insert << m.newline << m.app_cursor << m.origin << m.autowrap
    << m.cursor_visible << m.mouse_click << m.mouse_drag << m.mouse_motion << m.focus
    << m.mouse_utf8 << m.mouse_sgr << m.alt_scroll << m.alt_screen << m.bracketed_paste
    << m.app_keypad << '\n';
  const emu::Pen& p = t.pen();
  o << "pen ";
  dump_color(o, p.fg);
  o << ' ';
  dump_color(o, p.bg);
  o << ' ' << p.attrs << ' ' << (p.link ? p.link->uri : "-") << '\n';
  o << "region " << t.scroll_top() << '-' << t.scroll_bottom() << " title=" << t.title()
    << " style=" << t.cursor_style() << " kbd=" << t.keyboard_flags() << '\n';
  o << "tabs";
  for (std::size_t x = 0; x < t.cols(); ++x)
    if (t.tab_stop(x)) o << ' ' << x;
  o << '\n';
  o << "main ";
  dump_screen(o, t.main_screen());
  o << "alt ";
  dump_screen(o, t.alt_screen());
  return o.str();
}

}  // namespace quarlo::test
