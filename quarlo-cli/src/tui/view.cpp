#include "tui/view.h"

#include <algorithm>

#include "lib/char_width.h"
#include "tui/dialogs.h"
#include "tui/drawing.h"
#include "tui/help_bar.h"
#include "tui/view_groups.h"

namespace quarlo::cli::tui {
namespace {

// The header's (left, right) details, richest first.
constexpr std::pair<int, int> kHeaderDetails[] = {{1, 2}, {0, 2}, {0, 1}, {0, 0}};

std::uint16_t as_u16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xffff)); }

void draw_too_small(Buffer& frame, const Rect& area) {
  const Rect pair = centered_rect(area, area.width, 2);
  Line ask("Make the window bigger");
  ask.align = Align::kCenter;
  Line size("(at least " + std::to_string(kMinColumns) + " × " + std::to_string(kMinRows) +
                ") — or press q to quit.",
            look::kDim);
  size.align = Align::kCenter;
  if (pair.height > 0) draw_line(frame, pair.x, pair.y, pair.width, ask);
  if (pair.height > 1) draw_line(frame, pair.x, as_u16(pair.y + 1u), pair.width, size);
}

std::string_view reach_text(const ManagerSnapshot& s) {
  if (!s.remote_on) return "Same network";
  return s.remote_connected ? "Same network + anywhere" : "Same network · remote access connecting";
}

void draw_header(Buffer& frame, const Rect& row, const App& app) {
  const ManagerSnapshot& s = app.snapshot;
  const std::string_view account = s.signed_in ? "Signed in" : "Not signed in";
  Line left, right;
  for (auto [l, r] : kHeaderDetails) {
    left = header_left(app, l);
    right = header_right(s.running, reach_text(s), account, r);
    if (left.width() + right.width() + 1 <= row.width) break;
  }
  right.align = Align::kRight;
  draw_line(frame, row.x, row.y, row.width, left);
  draw_line(frame, row.x, row.y, row.width, right);
}

std::vector<std::string_view> group_titles() {
  std::vector<std::string_view> titles;
  for (GroupKind k : group_order()) titles.push_back(group_title(k));
  return titles;
}

void draw_side_menu(Buffer& frame, const Rect& area, const App& app) {
  std::vector<TableRow> rows;
  for (GroupKind k : group_order()) {
    TableRow row;
    row.cells.push_back({Line(" " + std::string(group_title(k)))});
    rows.push_back(std::move(row));
  }
  Table menu;
  menu.rows = std::move(rows);
  menu.widths = {Constraint::fill()};
  menu.highlight_style = look::kKey;
  menu.highlight_symbol = "›";
  menu.block = panel_block("Menu");
  menu.draw(frame, area, std::min(app.focus, kGroupCount - 1));
}

void draw_status(Buffer& frame, const Rect& row, const App& app) {
  Line line;
  if (app.filter_editing) {
    line.add(" Filter › ", look::kCyan).add(app.filter).add("▏", look::kCyan);
  } else if (app.status) {
    if (app.status->ok) line.add(" ✓ ", look::kGood.with_bold());
    else line.add(" ✗ ", look::kBad.with_bold());
    line.add(app.status->text);
  }
  draw_line(frame, row.x, row.y, row.width, line);
}

}  // namespace

Line header_left(const App& app, int detail) {
  Line line(" Quarlo ", look::kKey);
  line.add(app.snapshot.version, look::kDim);
  if (detail >= 1) line.add("  " + app.snapshot.host_label, look::kDim);
  return line;
}

Line header_right(bool running, std::string_view reach, std::string_view account, int detail) {
  const Style state = running ? look::kGood : look::kBad;
  Line line(running ? "●" : "○", state);
  if (detail >= 1) line.add(running ? " Running" : " Not running", state);
  if (detail >= 2) line.add(" · " + std::string(reach), look::kDim);
  line.add((detail >= 1 ? " · " : " ") + std::string(account) + " ", look::kDim);
  return line;
}

std::size_t tab_window_width(const std::vector<std::string_view>& titles, std::size_t first,
                             std::size_t end) {
  end = std::min(end, titles.size());
  if (first >= end) return 0;
  std::size_t w = end - first - 1;
  for (std::size_t i = first; i < end; ++i) w += text_width(titles[i]);
  if (first > 0) w += 2;
  if (end < titles.size()) w += 2;
  return w;
}

Line tab_row(const App& app, std::size_t width) {
  const auto titles = group_titles();
  const std::size_t focus = std::min(app.focus, titles.size() - 1);
  const Style focused = look::kKey.with_reversed();
  auto style_of = [&](std::size_t i) { return i == focus ? focused : look::kDim; };

  std::size_t whole = 1;
  for (auto t : titles) whole += text_width(t) + 2;
  Line line;
  if (whole <= width) {
    line.add(" ");
    for (std::size_t i = 0; i < titles.size(); ++i)
      line.add(" " + std::string(titles[i]) + " ", style_of(i));
    return line;
  }

  std::size_t first = 0, end = titles.size();
  if (tab_window_width(titles, first, end) > width) {
    // From the focused title alone, right while it fits, then left.
    first = focus;
    end = focus + 1;
    for (bool grew = true; grew;) {
      grew = false;
      while (end < titles.size() && tab_window_width(titles, first, end + 1) <= width) {
        ++end;
        grew = true;
      }
      if (first > 0 && tab_window_width(titles, first - 1, end) <= width) {
        --first;
        grew = true;
      }
    }
  }
  if (first > 0) line.add("‹ ");
  for (std::size_t i = first; i < end; ++i) {
    if (i > first) line.add(" ");
    line.add(std::string(titles[i]), style_of(i));
  }
  if (end < titles.size()) line.add(" ›", look::kDim);
  return line;
}

std::string list_box_title(std::string_view name, std::size_t count, const App& app) {
  std::string title = std::string(name) + " (" + std::to_string(count) + ")";
  if (!app.filter.empty() || app.filter_editing) title += " · filter: " + app.filter;
  return title;
}

void draw_app(Buffer& frame, const Rect& area, const App& app, MonoTime now) {
  if (area.width < kMinColumns || area.height < kMinRows) {
    draw_too_small(frame, area);
    return;
  }
  const bool wide = area.width >= kWideColumns;
  std::vector<Constraint> parts{Constraint::length(1)};
  if (!wide) parts.push_back(Constraint::length(1));
  parts.insert(parts.end(), {Constraint::fill(), Constraint::length(1), Constraint::length(1)});
  const std::vector<Rect> rows = split_rows(area, parts);
  const Rect& main = rows[rows.size() - 3];

  draw_header(frame, rows[0], app);
  Rect content = main;
  if (wide) {
    const auto columns = split_columns(main, {Constraint::length(kSideMenuColumns), Constraint::fill()});
    draw_side_menu(frame, columns[0], app);
    content = columns[1];
  } else {
    draw_line(frame, rows[1].x, rows[1].y, rows[1].width, tab_row(app, rows[1].width));
  }
  draw_group_content(frame, content, app, wide);
  draw_status(frame, rows[rows.size() - 2], app);
  draw_help_bar(frame, app, area.width, rows.back());
  if (app.overlay) draw_overlay(frame, app, *app.overlay, area, content, now);
}

}  // namespace quarlo::cli::tui
