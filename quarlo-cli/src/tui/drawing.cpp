#include "tui/drawing.h"

#include <algorithm>

#include "tui/fitting.h"

namespace quarlo::cli::tui {
namespace {

constexpr std::size_t kKeyColumns = 10;
constexpr std::size_t kDescriptionIndent = 12;
constexpr std::size_t kMinDescriptionColumns = 8;
constexpr std::size_t kValueLabelColumns = 15;
constexpr std::string_view kSelectedMarker = " › ";
constexpr std::string_view kMarkerBlank = "   ";

std::size_t less(std::size_t width, std::size_t n) { return width > n ? width - n : 0; }

// A title on a border: the name between two spaces.
std::string spaced(std::string_view name) {
  std::string out(1, ' ');
  out.append(name);
  out.push_back(' ');
  return out;
}

Block dialog_block(std::string_view title) {
  Block b;
  b.border_style = look::kCyan;
  b.title(Line(spaced(title), look::kBold));
  return b;
}

}  // namespace

Rect centered_rect(const Rect& area, std::uint16_t width, std::uint16_t height) {
  const auto w = std::min(width, area.width);
  const auto h = std::min(height, area.height);
  return {static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
          static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

Block panel_block(std::string_view name) {
  Block b;
  b.border_style = look::kDim;
  b.title(Line(spaced(name), look::kBold));
  return b;
}

Table build_table(const std::vector<std::string>& header, std::vector<TableRow> rows,
                  std::vector<Constraint> widths) {
  Table t;
  for (const auto& h : header) t.header.emplace_back(h);
  t.header_style = look::kDim.with_bold();
  t.rows = std::move(rows);
  t.widths = std::move(widths);
  t.column_spacing = 2;
  t.highlight_style = look::kCyan.with_reversed();
  t.highlight_symbol = "› ";
  return t;
}

Line setting_row(std::size_t label_width, std::string_view label, const Line& value) {
  std::string text(1, ' ');
  text += pad_to(label, label_width);
  Line line(std::move(text), look::kDim);
  for (const auto& s : value.spans) line.spans.push_back(s);
  return line;
}

Span state_value(bool on, std::string_view when_on, std::string_view when_off) {
  return on ? Span{std::string(when_on), look::kGood} : Span{std::string(when_off), look::kDim};
}

void render_paragraph(Buffer& buf, const Block& box, const Rect& area, const Text& lines) {
  box.draw(buf, area);
  draw_paragraph(buf, Block::inner(area), lines, Wrap::kTrim);
}

void draw_popup(Buffer& buf, const Rect& area, std::string_view title, const Text& lines) {
  buf.fill(area, {});
  dialog_block(title).draw(buf, area);
  draw_paragraph(buf, Block::inner(area), lines, Wrap::kKeepBlanks);
}

Text key_row(std::string_view key, std::string_view description, std::size_t width,
             Style key_style, Style description_style) {
  const auto rows = wrap_words(description, std::max(kMinDescriptionColumns, less(width, kDescriptionIndent)));
  Text out;
  Line first("  ");
  first.add(pad_to(key, kKeyColumns), key_style);
  if (!rows.empty()) first.add(rows[0], description_style);
  out.push_back(std::move(first));
  for (std::size_t i = 1; i < rows.size(); ++i)
    out.push_back(Line(std::string(kDescriptionIndent, ' ')).add(rows[i], description_style));
  return out;
}

Line checkbox_row(bool selected, bool checked, std::string_view label, std::size_t width) {
  const Style s = selected ? look::kKey : look::kPlain;
  Line line(std::string(selected ? kSelectedMarker : kMarkerBlank), s);
  line.add(checked ? "[x] " : "[ ] ", s);
  line.add(fit_width(label, less(width, 6)), s);
  return line;
}

Line value_row(bool selected, std::string_view label, std::string_view value, std::size_t width) {
  const Style s = selected ? look::kKey : look::kPlain;
  Line line(std::string(selected ? kSelectedMarker : kMarkerBlank), s);
  line.add(pad_to(label, kValueLabelColumns), s);
  line.add(fit_width(value, less(width, 18)), selected ? look::kKey : look::kDim);
  return line;
}

std::size_t scrolled_list_first(std::size_t count, std::size_t selected, std::uint16_t height) {
  const std::size_t visible = std::max<std::size_t>(less(height, 2), 1);
  const std::size_t lowest = selected + 1 > visible ? selected + 1 - visible : 0;
  return std::min(lowest, less(count, visible));
}

void scrolled_list(Buffer& buf, const Rect& area, std::string_view title, const Text& rows,
                   std::size_t selected) {
  buf.fill(area, {});
  dialog_block(title).draw(buf, area);
  const Rect inner = Block::inner(area);
  std::size_t r = scrolled_list_first(rows.size(), selected, area.height);
  for (std::uint16_t y = inner.y; y < inner.bottom() && r < rows.size(); ++y, ++r)
    draw_line(buf, inner.x, y, inner.width, rows[r]);
}

}  // namespace quarlo::cli::tui
