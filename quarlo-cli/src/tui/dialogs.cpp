#include "tui/dialogs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>

#include "app/device_words.h"
#include "commands/device_commands.h"
#include "lib/env.h"
#include "tui/drawing.h"
#include "tui/fitting.h"
#include "tui/qr.h"

namespace quarlo::cli::tui {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The legend of the Help dialog, in the order it is shown.
constexpr std::pair<std::string_view, std::string_view> kLegend[] = {
    {"↑ ↓  j k", "move"},
    {"Tab  ← →", "next / previous group"},
    {"p", "pair a phone (shows a QR code)"},
    {"r", "rename the selected phone or session"},
    {"o", "choose a phone's access level"},
    {"b", "block or unblock a phone"},
    {"c", "reconnect a phone: a new code to scan"},
    {"d", "remove a phone / end a session"},
    {"n", "start a new session"},
    {"Enter", "open: permissions, session, action"},
    {"Space", "change a permission"},
    {"/", "filter the list"},
    {"R", "refresh now"},
    {"q  Esc", "quit"},
};
constexpr std::string_view kLeaveSession =
    "To leave an open session and come back here: Ctrl-\\ twice.";

constexpr std::string_view kSelectedMarker = " › ";
constexpr std::string_view kMarkerBlank = "   ";
constexpr std::string_view kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// Wrapping width inside dialogs: the content width less the borders and a
// margin of two on each side.
constexpr std::size_t kMinTextWidth = 10;
constexpr std::size_t kDialogMargin = 6;

// The pairing panel: the columns its text takes at most beside the code,
// the gap between them, the text width its "too small" sums assume, and
// the widest its text goes without the code.
constexpr std::size_t kPanelTextColumns = 56;
constexpr std::size_t kPanelGap = 3;
constexpr std::size_t kPanelNarrowText = 30;
constexpr std::size_t kPanelPlainColumns = 76;

std::size_t less(std::size_t width, std::size_t n) { return width > n ? width - n : 0; }
std::uint16_t u16(std::size_t n) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xffff));
}

std::size_t text_width_of(const Rect& content) {
  return std::max(kMinTextWidth, less(content.width, kDialogMargin));
}

// Each row of the text wrapped by words, as "  <row>" in `style`.
void add_wrapped(Text& lines, std::string_view text, std::size_t width, Style style) {
  for (auto& row : wrap_words(text, width)) lines.emplace_back("  " + row, style);
}

Line marked_row(bool selected, std::string_view text) {
  const Style s = selected ? look::kKey : look::kPlain;
  Line line(std::string(selected ? kSelectedMarker : kMarkerBlank), s);
  line.add(std::string(text), s);
  return line;
}

std::optional<std::string> home_folder() { return env_get("HOME"); }

void draw_help(Buffer& frame, const Rect& area) {
  const std::size_t t = text_width_of(area);
  Text lines;
  for (auto [key, what] : kLegend)
    for (auto& row : key_row(key, what, t + 2, look::kKey)) lines.push_back(std::move(row));
  lines.emplace_back();
  add_wrapped(lines, kLeaveSession, t, look::kDim);
  draw_popup(frame, area, "Keys", lines);
}

void draw_confirm(Buffer& frame, const Rect& area, const overlay::Confirm& c) {
  Text lines{Line()};
  add_wrapped(lines, c.question, text_width_of(area), look::kPlain);
  lines.emplace_back();
  Line answer("  y", look::kKey);
  answer.add(" yes    ", look::kDim).add("n", look::kKey).add(" no", look::kDim);
  lines.push_back(std::move(answer));
  draw_popup(frame, area, "Are you sure?", lines);
}

void draw_text_input(Buffer& frame, const Rect& area, const overlay::TextInput& in) {
  Line typed("  › ", look::kCyan);
  typed.add(in.text).add("▏", look::kCyan);
  draw_popup(frame, area, in.prompt,
             {Line(), std::move(typed), Line(), Line("  Enter save · Esc cancel", look::kDim)});
}

void draw_access_level(Buffer& frame, const Rect& area, const overlay::AccessLevel& a) {
  const std::size_t width = text_width_of(area) + 2;
  Text lines{Line()};
  for (std::size_t i = 0; i < kAccessLevels.size(); ++i) {
    const bool chosen = i == a.choice;
    const std::string key =
        std::string(chosen ? "›" : " ") + " " + std::string(kAccessLevels[i].name);
    for (auto& row : key_row(key, kAccessLevels[i].description, width,
                             chosen ? look::kKey : look::kPlain, look::kDim))
      lines.push_back(std::move(row));
  }
  lines.emplace_back();
  draw_popup(frame, area, "Access", lines);
}

// The folders of a device: one through shorten_path, else their summary.
std::string folders_value(const DeviceView& d, std::size_t width) {
  // An empty list limits nothing, as the daemon reads it.
  if (!d.allowedRoots || d.allowedRoots->empty()) return "any this computer allows";
  if (d.allowedRoots->size() == 1)
    return shorten_path(d.allowedRoots->front(), home_folder(), width);
  return chosen_summary(d.allowedRoots, "");
}

void draw_permissions(Buffer& frame, const Rect& area, const App& app,
                      const overlay::Permissions& p) {
  const DeviceView* d = find_device_view(app.snapshot.devices, p.device_id);
  if (!d) return;
  const std::size_t width = text_width_of(area) + 2;
  Text lines;
  lines.push_back(value_row(p.row == 0, "Access level", d->role, width));
  lines.emplace_back("   What it may do", look::kDim);
  for (std::size_t i = 0; i < kPermissionWords.size(); ++i) {
    const std::string_view key = kPermissionWords[i].key;
    const bool on = has_permission(*d, key);
    std::string label(permission_title(key));
    if (!on && !role_text_grants(d->role, key)) label += " (full access)";
    lines.push_back(checkbox_row(p.row == i + 1, on, label, width));
  }
  lines.push_back(
      value_row(p.row == 8, "Agents", chosen_summary(d->allowedAgents, "any agent"), width));
  lines.push_back(
      value_row(p.row == 9, "Sessions", chosen_summary(d->allowedSessions, "all sessions"), width));
  lines.push_back(value_row(p.row == 10, "Folders", folders_value(*d, less(width, 18)), width));
  lines.emplace_back();
  const std::string_view actions[] = {"Reconnect — a new code to scan",
                                      d->revoked ? "Unblock" : "Block",
                                      "Remove device permanently"};
  for (std::size_t i = 0; i < 3; ++i)
    lines.push_back(marked_row(p.row == 11 + i, fit_width(actions[i], less(width, 4))));

  // Row 0 is line 0; the permission and limit rows sit below the heading,
  // the actions below the empty line.
  const std::size_t visible = p.row == 0 ? 0 : p.row <= 10 ? p.row + 1 : p.row + 2;
  const std::string title = d->label.empty() ? "Permissions" : d->label + " — permissions";
  scrolled_list(frame, area, title, lines, visible);
}

void draw_folders(Buffer& frame, const Rect& area, const App& app, const overlay::Folders& f) {
  const DeviceView* d = find_device_view(app.snapshot.devices, f.device_id);
  if (!d) return;
  const std::size_t t = text_width_of(area);
  const auto home = home_folder();
  Text lines;
  if (d->allowedRoots && !d->allowedRoots->empty()) {
    const auto& roots = *d->allowedRoots;
    const std::size_t selected = std::min(f.row, roots.size() - 1);
    for (std::size_t i = 0; i < roots.size(); ++i)
      lines.push_back(marked_row(i == selected, shorten_path(roots[i], home, less(t, 2))));
  } else {
    add_wrapped(lines,
                "No limit of its own: it may browse files in any folder this computer allows. A "
                "limit covers the file browser, not the terminal. Press a to limit it.",
                t, look::kDim);
  }
  lines.emplace_back();
  std::string computer = "This computer: ";
  if (app.snapshot.allowed_folders.empty()) {
    computer += "any folder";
  } else {
    for (std::size_t i = 0; i < app.snapshot.allowed_folders.size(); ++i)
      computer += (i ? ", " : "") + shorten_path(app.snapshot.allowed_folders[i], home, t);
  }
  add_wrapped(lines, computer, t, look::kDim);
  scrolled_list(frame, area, "Folders", lines, f.row);
}

void draw_allow_list(Buffer& frame, const Rect& area, const overlay::AllowList& a) {
  const std::size_t width = text_width_of(area) + 2;
  Text lines;
  lines.push_back(
      checkbox_row(a.row == 0, a.all, a.for_agents ? "Any agent" : "All sessions", width));
  for (std::size_t i = 0; i < a.options.size(); ++i) {
    const bool checked = !a.all && i < a.checked.size() && a.checked[i];
    lines.push_back(checkbox_row(a.row == i + 1, checked, a.options[i].label, width));
  }
  if (a.options.empty()) lines.emplace_back("  None yet.", look::kDim);
  scrolled_list(frame, area, a.for_agents ? "Allowed agents" : "Allowed sessions", lines, a.row);
}

void draw_new_session_devices(Buffer& frame, const Rect& area,
                              const overlay::NewSessionDevices& n) {
  const std::size_t width = text_width_of(area) + 2;
  Text lines{Line("  Pick the limited devices that should be able to open this one.", look::kDim)};
  for (std::size_t i = 0; i < n.options.size(); ++i)
    lines.push_back(
        checkbox_row(n.row == i, i < n.checked.size() && n.checked[i], n.options[i].label, width));
  scrolled_list(frame, area, "Devices", lines, n.row + 1);
}

std::string_view chooser_title(ViewerFilter which) {
  switch (which) {
    case ViewerFilter::kAction:
      return "Filter by action";
    case ViewerFilter::kSession:
      return "Filter by session";
    case ViewerFilter::kLevel:
      break;
  }
  return "Filter by level";
}

void draw_chooser(Buffer& frame, const Rect& area, const overlay::Chooser& c) {
  const std::size_t width = text_width_of(area) + 2;
  const std::optional<std::string> current =
      c.log.viewer ? viewer_filter_value(*c.log.viewer, c.which) : std::nullopt;
  Text lines;
  for (std::size_t i = 0; i < c.options.size(); ++i)
    lines.push_back(
        checkbox_row(i == c.index, c.options[i].value == current, c.options[i].label, width));
  scrolled_list(frame, area, chooser_title(c.which), lines, c.index);
}

// The output log.

struct LogBadge {
  std::string text;
  Style colour;
};

LogBadge output_log_badge(const OutputLog& log, MonoTime now) {
  if (log.running) {
    if (log.stopping) return {" Stopping… ", look::kCyan};
    const auto ms = now > log.started ? duration_cast<milliseconds>(now - log.started).count() : 0;
    return {" " + std::string(kSpinner[(ms / 100) % 10]) + " Working… " +
                std::to_string(ms / 1000) + "s ",
            look::kCyan};
  }
  if (log.exit_ok.value_or(false)) return {" ✓ Done ", look::kGood};
  return {" ✗ Did not finish ", look::kBad};
}

void draw_output_log(Buffer& frame, const Rect& area, const OutputLog& log, MonoTime now) {
  frame.fill(area, {});
  const std::size_t height = less(area.height, 2);
  const std::size_t width = less(area.width, 3);

  // From the line above the scroll position upwards, the last pieces first;
  // then, when that leaves room, the lines from the position down.
  const std::size_t count = output_log_content_lines(log);
  const std::size_t end = count - std::min(log.scroll_back, count);
  std::deque<std::string> rows;
  for (std::size_t i = end; i-- > 0 && rows.size() < height;) {
    auto pieces = wrap_at_spaces(log.lines[i], width);
    for (std::size_t k = pieces.size(); k-- > 0 && rows.size() < height;)
      rows.push_front(std::move(pieces[k]));
  }
  std::size_t below = end;  // the first line not shown whole
  while (below < count && rows.size() < height) {
    auto pieces = wrap_at_spaces(log.lines[below], width);
    std::size_t k = 0;
    for (; k < pieces.size() && rows.size() < height; ++k) rows.push_back(std::move(pieces[k]));
    if (k < pieces.size()) break;
    ++below;
  }

  const LogBadge badge = output_log_badge(log, now);
  Block box;
  box.border_style = badge.colour;
  // The badge first: a long title gives way to it.
  box.title(Line(badge.text, badge.colour.with_bold()), Align::kRight);
  box.title(Line(" " + log.title + " ", look::kBold));
  if (below < count)
    box.title(Line(" ↓ " + std::to_string(count - below) + " more ", look::kDim), Align::kRight,
              true);
  box.draw(frame, area);

  const Rect inner = Block::inner(area);
  std::uint16_t y = inner.y;
  for (const auto& row : rows) draw_line(frame, inner.x, y++, inner.width, Line(" " + row));
}

// The pairing panel.

std::string_view reach_line(const PairPanel& p) {
  if (is_wss_url(p.url)) return "Your phone can be on any network: it connects through Quarlo.";
  if (p.wsl_nat)
    return p.reach_anywhere
               ? "Windows hides this Linux from your network and remote access is still connecting: press p in a moment."
               : "Windows hides this Linux from your network. Turn on remote access (see `quarlo doctor` for how) to pair from here.";
  return p.reach_anywhere
             ? "From anywhere once remote access connects: press p in a moment. Until then, the same network only."
             : "Your phone must be on the same network as this computer.";
}

Line countdown_line(const PairPanel& p, MonoTime now) {
  const auto elapsed =
      now > p.opened ? static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::seconds>(now - p.opened).count())
                     : 0;
  if (elapsed >= p.lifetime_secs) return Line("expired — press p for a new code", look::kBad);
  const std::uint64_t left = p.lifetime_secs - elapsed;
  char seconds[4];
  std::snprintf(seconds, sizeof seconds, "%02u", static_cast<unsigned>(left % 60));
  return Line("works once, for " + std::to_string(left / 60) + ":" + seconds, look::kDim);
}

Text pair_panel_lines(const App& app, const PairPanel& p, MonoTime now) {
  std::string title = "Pair a phone";
  if (p.reconnect_id) {
    const DeviceView* d = find_device_view(app.snapshot.devices, *p.reconnect_id);
    title = d ? "Reconnect " + device_name(*d) : "Reconnect a phone";
  }
  Text lines;
  lines.emplace_back(std::move(title), look::kKey);
  lines.emplace_back();
  lines.emplace_back("Open the Quarlo app on your phone and scan this code.", look::kBold);
  lines.emplace_back(std::string(reach_line(p)), look::kDim);
  lines.emplace_back();
  lines.push_back(Line("Code ", look::kDim).add(p.code, look::kBold));
  lines.push_back(countdown_line(p, now));
  lines.emplace_back(p.url, look::kDim);
  lines.emplace_back(p.reconnect_id
                         ? "Scan it on that phone to reconnect it. Press Esc once it's back."
                         : "Waiting for your phone… this closes by itself when it pairs.",
                     look::kDim);
  lines.emplace_back();
  lines.push_back(Line("p", look::kBold)
                      .add(" new code   ", look::kDim)
                      .add("Esc", look::kBold)
                      .add(" close", look::kDim));
  return lines;
}

// The lines wrapped as wrapped_height counts them, from the top of the area.
void draw_panel_text(Buffer& frame, const Rect& area, const Text& lines) {
  std::uint16_t y = area.y;
  for (const auto& line : lines)
    for (const auto& row : wrap_line_words(line, area.width)) {
      if (y >= area.bottom()) return;
      draw_line(frame, area.x, y++, area.width, row);
    }
}

// Two modules a cell: the upper as the foreground of "▀", the lower as its
// background, black and white whatever the terminal's colours.
void draw_qr(Buffer& frame, const Rect& area, const QrMatrix& m) {
  auto colour = [&](std::size_t x, std::size_t y) {
    return Color::palette(static_cast<std::uint8_t>(
        qr_module_at(m.size, m.modules, x, y) ? kQrDarkColour : kQrLightColour));
  };
  for (std::size_t r = 0; r < area.height; ++r)
    for (std::size_t x = 0; x < area.width && x < m.size; ++x)
      frame.set_string(u16(area.x + x), u16(area.y + r), "▀",
                       Style{}.with_fg(colour(x, 2 * r)).with_bg(colour(x, 2 * r + 1)));
}

void draw_pair_panel(Buffer& frame, const Rect& area, const App& app, const PairPanel& p,
                     MonoTime now) {
  frame.fill(area, {});
  Text lines = pair_panel_lines(app, p, now);
  const std::size_t a = area.width, b = area.height;
  auto matrix = pairing_qr_matrix(p.qr_text);
  if (!matrix) {
    draw_panel_text(frame, centered_rect(area, u16(std::min(a, kPanelPlainColumns)), u16(b)),
                    lines);
    return;
  }
  const std::size_t q = matrix->size, r = (matrix->size + 1) / 2;

  if (a >= q + kPanelGap + kPanelNarrowText) {
    const std::size_t x = std::min(a - q - kPanelGap, kPanelTextColumns);
    const std::size_t y = wrapped_height(lines, x);
    if (std::max(y, r) <= b) {
      const Rect row = centered_rect(area, u16(q + kPanelGap + x), u16(b));
      draw_qr(frame, centered_rect({row.x, row.y, u16(q), row.height}, u16(q), u16(r)), *matrix);
      draw_panel_text(
          frame,
          centered_rect({u16(row.x + q + kPanelGap), row.y, u16(x), row.height}, u16(x), u16(y)),
          lines);
      return;
    }
  }
  if (a >= q) {
    const std::size_t x = std::min(q + kPanelTextColumns, a);
    const std::size_t y = wrapped_height(lines, x);
    if (r + y < b) {
      const Rect column = centered_rect(area, area.width, u16(r + 1 + y));
      draw_qr(frame, centered_rect({column.x, column.y, column.width, u16(r)}, u16(q), u16(r)),
              *matrix);
      draw_panel_text(
          frame,
          centered_rect({column.x, u16(column.y + r + 1), column.width, u16(y)}, u16(x), u16(y)),
          lines);
      return;
    }
  }

  // No room for the code: say what would do, the nearer of the two layouts.
  const std::size_t side_w = q + kPanelGap + kPanelNarrowText;
  const std::size_t side_h = std::max(r, wrapped_height(lines, kPanelNarrowText));
  const std::size_t stacked_w = std::max(q, kPanelNarrowText);
  const std::size_t stacked_h = r + wrapped_height(lines, stacked_w) + 1;
  auto shortfall = [&](std::size_t w, std::size_t h) { return less(w, a) + less(h, b); };
  const bool stacked = shortfall(stacked_w, stacked_h) < shortfall(side_w, side_h);
  const std::size_t need_w = stacked ? stacked_w : side_w, need_h = stacked ? stacked_h : side_h;
  const std::string bigger = "Make the window bigger to show the QR code: it needs " +
                             std::to_string(need_w) + " × " + std::to_string(need_h) +
                             ", this one is " + std::to_string(a) + " × " + std::to_string(b) + ".";
  lines.insert(lines.begin() + 2, {Line(bigger, look::kBad), Line()});
  draw_panel_text(frame, centered_rect(area, u16(std::min(less(a, 2), kPanelPlainColumns)), u16(b)),
                  lines);
}

struct DrawOverlay {
  Buffer& frame;
  const App& app;
  const Rect& whole;
  const Rect& content;
  MonoTime now;

  void operator()(const overlay::Help&) const { draw_help(frame, content); }
  void operator()(const overlay::Confirm& c) const { draw_confirm(frame, content, c); }
  void operator()(const overlay::TextInput& t) const { draw_text_input(frame, content, t); }
  void operator()(const overlay::AccessLevel& a) const { draw_access_level(frame, content, a); }
  void operator()(const overlay::Permissions& p) const { draw_permissions(frame, content, app, p); }
  void operator()(const overlay::Folders& f) const { draw_folders(frame, content, app, f); }
  void operator()(const overlay::AllowList& a) const { draw_allow_list(frame, content, a); }
  void operator()(const overlay::NewSessionDevices& n) const {
    draw_new_session_devices(frame, content, n);
  }
  void operator()(const overlay::PairPanel& p) const { draw_pair_panel(frame, whole, app, p, now); }
  void operator()(const overlay::OutputLog& l) const { draw_output_log(frame, content, l, now); }
  void operator()(const overlay::Chooser& c) const { draw_chooser(frame, content, c); }
};

}  // namespace

bool qr_module_at(std::size_t size, const std::vector<bool>& modules, std::size_t x,
                  std::size_t y) {
  return qr_module(size, modules, x, y);
}

void draw_overlay(Buffer& frame, const App& app, const Overlay& overlay, const Rect& whole,
                  const Rect& content, MonoTime now) {
  std::visit(DrawOverlay{frame, app, whole, content, now}, overlay);
}

}  // namespace quarlo::cli::tui
