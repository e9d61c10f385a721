#include "tui/term/layout.h"

#include <algorithm>

#include "lib/char_width.h"
#include "lib/utf8.h"

namespace quarlo::cli::tui {
namespace {

std::uint16_t clamp16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xffff)); }

// Cuts `total` cells into the parts' lengths.
std::vector<std::uint16_t> lengths_of(std::uint16_t total, const std::vector<Constraint>& parts,
                                      std::uint16_t spacing) {
  std::vector<std::uint16_t> out(parts.size(), 0);
  if (parts.empty()) return out;
  const std::size_t gaps = std::size_t{spacing} * (parts.size() - 1);
  std::size_t left = total > gaps ? total - gaps : 0;
  std::size_t weights = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].kind == Constraint::Kind::kFill) {
      weights += parts[i].value;
      continue;
    }
    out[i] = clamp16(std::min<std::size_t>(parts[i].value, left));
    left -= out[i];
  }
  if (weights == 0) return out;
  std::size_t given = 0;
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i].kind == Constraint::Kind::kFill) {
      out[i] = clamp16(left * parts[i].value / weights);
      given += out[i];
    }
  for (std::size_t i = 0; i < parts.size() && given < left; ++i)
    if (parts[i].kind == Constraint::Kind::kFill && parts[i].value > 0) {
      ++out[i];
      ++given;
    }
  return out;
}

bool breaks_line(char32_t cp) {
  // No-break spaces hold their words together.
  return is_unicode_space(cp) && cp != 0xa0 && cp != 0x2007 && cp != 0x202f;
}

// One character with its combining marks, in a line's span.
struct Glyph {
  std::string_view text;
  std::uint8_t width = 1;
  std::uint16_t span = 0;
  bool space = false;
};

std::vector<Glyph> glyphs_of(const Line& line) {
  std::vector<Glyph> out;
  for (std::size_t s = 0; s < line.spans.size(); ++s) {
    const std::string& t = line.spans[s].text;
    std::size_t i = 0;
    while (i < t.size()) {
      const std::size_t begin = i;
      auto cp = utf8_decode_at(t, i);
      const int w = cp ? char_width(*cp) : 1;
      if (w == 0) {
        // A mark joins its base when both are in the same span.
        if (!out.empty() && out.back().span == s &&
            out.back().text.data() + out.back().text.size() == t.data() + begin)
          out.back().text = std::string_view(out.back().text.data(), out.back().text.size() + (i - begin));
        continue;
      }
      out.push_back({std::string_view(t).substr(begin, i - begin), static_cast<std::uint8_t>(w),
                     static_cast<std::uint16_t>(s), cp && breaks_line(*cp)});
    }
  }
  return out;
}

Line line_of(const std::vector<Glyph>& glyphs, const Line& source) {
  Line out;
  out.align = source.align;
  for (const auto& g : glyphs) {
    if (out.spans.empty() || out.spans.back().style != source.spans[g.span].style)
      out.spans.push_back({std::string(), source.spans[g.span].style});
    out.spans.back().text.append(g.text);
  }
  return out;
}

}  // namespace

std::size_t Line::width() const {
  std::size_t w = 0;
  for (const auto& s : spans) w += text_width(s.text);
  return w;
}

std::string Line::plain() const {
  std::string out;
  for (const auto& s : spans) out += s.text;
  return out;
}

void draw_line(Buffer& buf, std::uint16_t x, std::uint16_t y, std::uint16_t width, const Line& line) {
  std::size_t offset = 0;
  if (line.align != Align::kLeft) {
    const std::size_t w = line.width();
    if (w < width) offset = line.align == Align::kRight ? width - w : (width - w) / 2;
  }
  std::size_t col = x + offset;
  const std::size_t end = std::size_t{x} + width;
  for (const auto& s : line.spans) {
    if (col >= end) break;
    col = buf.set_string(clamp16(col), y, s.text, s.style, end - col);
  }
}

std::vector<Rect> split_rows(const Rect& area, const std::vector<Constraint>& parts,
                             std::uint16_t spacing) {
  std::vector<Rect> out;
  std::size_t at = area.y;
  for (auto len : lengths_of(area.height, parts, spacing)) {
    out.push_back({area.x, clamp16(std::min<std::size_t>(at, area.bottom())), area.width, len});
    at += len + spacing;
  }
  return out;
}

std::vector<Rect> split_columns(const Rect& area, const std::vector<Constraint>& parts,
                                std::uint16_t spacing) {
  // The same cut on the area turned on its side.
  std::vector<Rect> out = split_rows({area.y, area.x, area.height, area.width}, parts, spacing);
  for (auto& r : out) r = {r.y, r.x, r.height, r.width};
  return out;
}

void Block::draw(Buffer& buf, const Rect& area) const {
  const Rect a = area.intersection(buf.area());
  if (a.width < 2 || a.height < 2) return;
  const auto last_x = static_cast<std::uint16_t>(a.right() - 1);
  const auto last_y = static_cast<std::uint16_t>(a.bottom() - 1);
  for (std::uint16_t x = static_cast<std::uint16_t>(a.x + 1); x < last_x; ++x) {
    buf.set_string(x, a.y, "─", border_style);
    buf.set_string(x, last_y, "─", border_style);
  }
  for (std::uint16_t y = static_cast<std::uint16_t>(a.y + 1); y < last_y; ++y) {
    buf.set_string(a.x, y, "│", border_style);
    buf.set_string(last_x, y, "│", border_style);
  }
  buf.set_string(a.x, a.y, "╭", border_style);
  buf.set_string(last_x, a.y, "╮", border_style);
  buf.set_string(a.x, last_y, "╰", border_style);
  buf.set_string(last_x, last_y, "╯", border_style);

  const std::uint16_t room = static_cast<std::uint16_t>(a.width - 2);
  for (bool bottom : {false, true}) {
    const std::uint16_t y = bottom ? last_y : a.y;
    std::size_t left = a.x + 1u, right = last_x;  // free columns [left, right)
    for (const auto& t : titles) {
      if (t.bottom != bottom) continue;
      const std::size_t w = std::min<std::size_t>(t.line.width(), room);
      Line line = t.line;
      line.align = Align::kLeft;
      if (t.align == Align::kLeft) {
        if (left >= right) continue;
        draw_line(buf, clamp16(left), y, clamp16(right - left), line);
        left += w;
      } else if (t.align == Align::kRight) {
        if (right < left + w) continue;
        draw_line(buf, clamp16(right - w), y, clamp16(w), line);
        right -= w;
      } else {
        draw_line(buf, clamp16(a.x + 1u + (room - w) / 2), y, clamp16(w), line);
      }
    }
  }
}

std::vector<Line> wrap_line(const Line& line, std::size_t width, Wrap wrap) {
  if (wrap == Wrap::kNone) return {line};
  if (width == 0) width = 1;
  const bool trim = wrap == Wrap::kTrim;
  const std::vector<Glyph> glyphs = glyphs_of(line);

  std::vector<Line> rows;
  std::vector<Glyph> row;
  std::size_t row_w = 0;
  bool has_word = false;
  std::vector<Glyph> pending;  // blanks between the row's last word and the next
  std::size_t pending_w = 0;
  auto close = [&] {
    rows.push_back(line_of(row, line));
    row.clear();
    row_w = 0;
    has_word = false;
  };
  auto append = [&](const Glyph& g) {
    row.push_back(g);
    row_w += g.width;
  };

  std::size_t i = 0;
  while (i < glyphs.size()) {
    const bool space = glyphs[i].space;
    std::size_t j = i, token_w = 0;
    while (j < glyphs.size() && glyphs[j].space == space) token_w += glyphs[j++].width;

    if (space) {
      if (has_word) {
        pending.assign(glyphs.begin() + static_cast<std::ptrdiff_t>(i),
                       glyphs.begin() + static_cast<std::ptrdiff_t>(j));
        pending_w = token_w;
      } else if (rows.empty() || !trim) {
        // Indentation, cut at the width.
        for (std::size_t k = i; k < j; ++k)
          if (row_w + glyphs[k].width <= width) append(glyphs[k]);
      }
      i = j;
      continue;
    }

    if (has_word && row_w + pending_w + token_w <= width) {
      for (const auto& g : pending) append(g);
    } else if (has_word) {
      close();
      // One blank is the break; the rest start the next row unless trimmed.
      if (!trim)
        for (std::size_t k = 1; k < pending.size(); ++k)
          if (row_w + pending[k].width <= width) append(pending[k]);
    }
    pending.clear();
    pending_w = 0;
    if (row_w + token_w <= width) {
      for (std::size_t k = i; k < j; ++k) append(glyphs[k]);
    } else {
      // Longer than the row: cut where the row ends.
      for (std::size_t k = i; k < j; ++k) {
        if (row_w + glyphs[k].width > width && !row.empty()) close();
        append(glyphs[k]);
      }
    }
    has_word = true;
    i = j;
  }
  if (!row.empty() || rows.empty()) close();
  return rows;
}

std::size_t wrapped_rows(const Text& lines, std::size_t width, Wrap wrap) {
  std::size_t n = 0;
  for (const auto& l : lines) n += wrap_line(l, width, wrap).size();
  return n;
}

void draw_paragraph(Buffer& buf, const Rect& area, const Text& lines, Wrap wrap) {
  if (area.empty()) return;
  std::uint16_t y = area.y;
  for (const auto& line : lines) {
    for (const auto& row : wrap_line(line, area.width, wrap)) {
      if (y >= area.bottom()) return;
      draw_line(buf, area.x, y++, area.width, row);
    }
  }
}

std::uint16_t TableRow::height() const {
  std::size_t h = 1;
  for (const auto& c : cells) h = std::max(h, c.size());
  return clamp16(h);
}

std::size_t Table::first_shown(std::size_t height, std::optional<std::size_t> selected) const {
  if (!selected || rows.empty()) return 0;
  const std::size_t sel = std::min(*selected, rows.size() - 1);
  std::size_t first = 0, used = 0;
  for (std::size_t r = 0; r <= sel; ++r) used += rows[r].height();
  while (used > height && first < sel) used -= rows[first++].height();
  return first;
}

void Table::draw(Buffer& buf, const Rect& area, std::optional<std::size_t> selected) const {
  Rect a = area.intersection(buf.area());
  if (block) {
    block->draw(buf, a);
    a = Block::inner(a);
  }
  if (a.empty()) return;
  const auto symbol_w = clamp16(std::min<std::size_t>(text_width(highlight_symbol), a.width));
  const Rect columns_area{static_cast<std::uint16_t>(a.x + symbol_w), a.y,
                          static_cast<std::uint16_t>(a.width - symbol_w), a.height};
  const std::vector<Rect> cols = split_columns(columns_area, widths, column_spacing);
  std::uint16_t y = a.y;
  if (!header.empty()) {
    for (std::size_t c = 0; c < header.size() && c < cols.size(); ++c)
      draw_line(buf, cols[c].x, y, cols[c].width, header[c]);
    buf.patch_style({a.x, y, a.width, 1}, header_style);
    ++y;
  }
  const std::size_t first = first_shown(a.bottom() > y ? a.bottom() - y : 0, selected);
  for (std::size_t r = first; r < rows.size() && y < a.bottom(); ++r) {
    std::uint16_t h = rows[r].height();
    if (y + h > a.bottom()) {
      if (r != first) break;
      h = static_cast<std::uint16_t>(a.bottom() - y);  // only a part of the first fits
    }
    const Rect row_area{a.x, y, a.width, h};
    for (std::size_t c = 0; c < rows[r].cells.size() && c < cols.size(); ++c) {
      const Text& lines = rows[r].cells[c];
      for (std::size_t l = 0; l < lines.size() && l < h; ++l)
        draw_line(buf, cols[c].x, static_cast<std::uint16_t>(y + l), cols[c].width, lines[l]);
    }
    buf.patch_style(row_area, rows[r].style);
    if (selected && *selected == r) {
      buf.set_string(a.x, y, highlight_symbol, {}, symbol_w);
      buf.patch_style(row_area, highlight_style);
    }
    y = static_cast<std::uint16_t>(y + h);
  }
}

}  // namespace quarlo::cli::tui
