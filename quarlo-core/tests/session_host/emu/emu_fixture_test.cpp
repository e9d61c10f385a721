// Real program output replayed into the emulator and compared with what
// tmux, an independent terminal, showed for the same bytes at the same size
// (scripts/emu-fixtures records the programs and regenerates the expected
// screens; tmux is not needed here).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/char_width.h"
#include "session_host/emu/emu_terminal.h"
#include "support/emu_dump.h"
#include "support/emu_fixtures.h"

namespace quarlo {
namespace {

using emu::Color;
namespace flag = emu::flag;

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// ---- an independent reading of tmux's `capture-pane -e` lines ----

struct Style {
  Color fg = Color::default_fg();
  Color bg = Color::default_bg();
  std::uint16_t attrs = 0;
  bool operator==(const Style&) const = default;
};

std::string describe(const Style& s) {
  std::ostringstream o;
  o << "fg " << static_cast<int>(s.fg.kind()) << ':' << s.fg.value() << " bg "
    << static_cast<int>(s.bg.kind()) << ':' << s.bg.value() << " attrs " << s.attrs;
  return o.str();
}

void apply_sgr(Style& st, const std::string& params) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : params + ";") {
    if (c == ';') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p.rfind("4:", 0) == 0) {
      int u = std::stoi(p.substr(2));
      st.attrs = static_cast<std::uint16_t>((st.attrs & ~flag::kUnderlineMask) | (u << flag::kUnderlineShift));
      continue;
    }
    int v = p.empty() ? 0 : std::stoi(p);
    auto ext = [&](Color& c) {
      if (parts[i + 1] == "5") {
        c = Color::indexed(static_cast<std::uint8_t>(std::stoi(parts[i + 2])));
        i += 2;
      } else {
        c = Color::rgb(static_cast<std::uint8_t>(std::stoi(parts[i + 2])),
                       static_cast<std::uint8_t>(std::stoi(parts[i + 3])),
                       static_cast<std::uint8_t>(std::stoi(parts[i + 4])));
        i += 4;
      }
    };
    if (v == 0) st = Style{};
    else if (v == 1) st.attrs |= flag::kBold;
    else if (v == 2) st.attrs |= flag::kDim;
    else if (v == 3) st.attrs |= flag::kItalic;
    else if (v == 4) st.attrs = static_cast<std::uint16_t>((st.attrs & ~flag::kUnderlineMask) | (1 << flag::kUnderlineShift));
    else if (v == 7) st.attrs |= flag::kInverse;
    else if (v == 8) st.attrs |= flag::kHidden;
    else if (v == 9) st.attrs |= flag::kStrikeout;
    else if (v >= 30 && v <= 37) st.fg = Color::named(static_cast<std::uint16_t>(v - 30));
    else if (v >= 90 && v <= 97) st.fg = Color::named(static_cast<std::uint16_t>(v - 90 + 8));
    else if (v >= 40 && v <= 47) st.bg = Color::named(static_cast<std::uint16_t>(v - 40));
    else if (v >= 100 && v <= 107) st.bg = Color::named(static_cast<std::uint16_t>(v - 100 + 8));
    else if (v == 39) st.fg = Color::default_fg();
    else if (v == 49) st.bg = Color::default_bg();
    else if (v == 38) ext(st.fg);
    else if (v == 48) ext(st.bg);
  }
}

struct Shown {
  std::string text;  // one character and its combining characters
  Style style;
};

// One line of `capture-pane -e`; the style carries over from line to line.
std::vector<Shown> parse_attr_line(const std::string& line, Style& st) {
  std::vector<Shown> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t m = line.find('m', i);
      apply_sgr(st, line.substr(i + 2, m - i - 2));
      i = m + 1;
      continue;
    }
    auto c = static_cast<unsigned char>(line[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::string ch = line.substr(i, n);
    i += n;
    char32_t cp = c < 0x80 ? c : 0;
    if (n > 1) {
      cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(ch[k]) & 0x3F);
    }
    if (!out.empty() && char_width(cp) == 0) out.back().text += ch;
    else out.push_back({ch, st});
  }
  return out;
}

std::vector<Shown> our_cells(const emu::Row& row) {
  std::vector<Shown> out;
  for (std::size_t x = 0; x < row.cells.size(); ++x) {
    const emu::Cell& c = row.cells[x];
    if (c.has(flag::kWideSpacer)) continue;
    Shown s;
    s.text = c.ch && !c.has(flag::kLeadingWideSpacer) ? test::utf8(c.ch) : " ";
    if (const emu::CellExtra* e = row.extra(x))
      for (char32_t z : e->zero_width) s.text += test::utf8(z);
    s.style.fg = c.fg;
    s.style.bg = c.bg;
    s.style.attrs = c.flags & flag::kAttributes;
    out.push_back(s);
  }
  return out;
}

void compare(const emu::Terminal& t, const std::string& base) {
  SCOPED_TRACE(base);
  EXPECT_EQ(test::screen_text(t), test::read_emu_fixture(base + ".txt"));

  auto lines = split_lines(test::read_emu_fixture(base + ".attr"));
  ASSERT_EQ(lines.size(), t.rows());
  Style st;
  for (std::size_t y = 0; y < t.rows(); ++y) {
    auto want = parse_attr_line(lines[y], st);
    auto got = our_cells(t.screen().row(y));
    ASSERT_LE(want.size(), got.size()) << "row " << y;
    for (std::size_t x = 0; x < want.size(); ++x) {
      if (want[x].text != got[x].text || !(want[x].style == got[x].style)) {
        ADD_FAILURE() << "row " << y << " cell " << x << ": tmux shows '" << want[x].text << "' "
                      << describe(want[x].style) << ", we have '" << got[x].text << "' "
                      << describe(got[x].style);
        break;
      }
    }
  }

  std::istringstream info(test::read_emu_fixture(base + ".info"));
  int cx, cy, alt, visible, app_cursor, keypad, mouse_std, mouse_btn, mouse_all, mouse_sgr, insert,
      origin, wrap;
  ASSERT_TRUE(info >> cx >> cy >> alt >> visible >> app_cursor >> keypad >> mouse_std >> mouse_btn >>
              mouse_all >> mouse_sgr >> insert >> origin >> wrap);
  // tmux shows a cursor waiting to wrap one column beyond the last.
  EXPECT_EQ(t.cursor().x, std::min<int>(cx, t.cols() - 1));
  EXPECT_EQ(t.cursor().y, cy);
  const emu::Modes& m = t.modes();
  EXPECT_EQ(m.alt_screen, alt == 1);
  EXPECT_EQ(m.cursor_visible, visible == 1);
  EXPECT_EQ(m.app_cursor, app_cursor == 1);
  EXPECT_EQ(m.app_keypad, keypad == 1);
  EXPECT_EQ(m.mouse_click, mouse_std == 1);
  EXPECT_EQ(m.mouse_drag, mouse_btn == 1);
  EXPECT_EQ(m.mouse_motion, mouse_all == 1);
  EXPECT_EQ(m.mouse_sgr, mouse_sgr == 1);
  EXPECT_EQ(m.insert, insert == 1);
  EXPECT_EQ(m.origin, origin == 1);
  EXPECT_EQ(m.autowrap, wrap == 1);
}

TEST(EmuFixtures, RealProgramOutputLooksAsInAnotherTerminal) {
  auto fixtures = test::emu_fixtures();
  ASSERT_GE(fixtures.size(), 9u);
  for (const test::EmuFixture& f : fixtures) {
    std::string bytes = test::read_emu_fixture(f.name + ".bin");
    ASSERT_FALSE(bytes.empty()) << f.name;
    emu::Terminal t(f.cols, f.rows);
    test::feed_unevenly(bytes, [&](std::string_view chunk) { t.feed(chunk); });
    compare(t, f.name);
    for (auto [c, r] : f.resizes) {
      t.resize(c, r);
      compare(t, f.name + "@" + std::to_string(c) + "x" + std::to_string(r));
    }
  }
}

}  // namespace
}  // namespace quarlo
