#include "tui/view_groups.h"

#include <algorithm>

#include "app/cli_text.h"
#include "commands/device_commands.h"
#include "commands/device_texts.h"
#include "commands/session_commands.h"
#include "lib/env.h"
#include "tui/drawing.h"
#include "tui/fitting.h"
#include "tui/menu_items.h"
#include "tui/view.h"

namespace quarlo::cli::tui {
namespace {

constexpr std::size_t kPairedDateChars = 10;
constexpr std::uint16_t kNarrowAccessColumns = 7;
constexpr std::uint16_t kPairedColumns = 10;
// The narrow phones table has a PAIRED column from this panel width on.
constexpr std::uint16_t kNarrowPairedFrom = 50;
// The narrow sessions table has an AGENT column from this content width on.
constexpr std::size_t kNarrowAgentFrom = 44;
constexpr std::uint16_t kNarrowAgentColumns = 6;
constexpr std::size_t kFolderMinColumns = 8;
constexpr std::size_t kFolderMaxColumns = 24;
constexpr std::uint16_t kActionColumns = 28;

using C = Constraint;

std::size_t less(std::size_t n, std::size_t by) { return n > by ? n - by : 0; }
std::uint16_t as_u16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xffff)); }

TableRow row_of(std::vector<Line> cells) {
  TableRow row;
  for (auto& c : cells) row.cells.push_back({std::move(c)});
  return row;
}

// Draws a boxed table of `count` rows one line high, building only the rows
// it shows: a frame costs the same for ten phones or thousands.
template <class MakeRow>
void draw_list_table(Buffer& frame, const Rect& area, Table table, std::size_t count,
                     std::size_t selection, MakeRow make_row) {
  table.rows.assign(count, TableRow{});
  const Rect inner = Block::inner(area.intersection(frame.area()));
  const std::size_t body = less(inner.height, table.header.empty() ? 0 : 1);
  const std::size_t first = table.first_shown(body, selection);
  for (std::size_t r = first; r < count && r < first + body; ++r) table.rows[r] = make_row(r);
  table.draw(frame, area, selection);
}

// The box with its lines inside, where a list has no rows to show.
void draw_message(Buffer& frame, const Rect& area, const Block& box, Text lines) {
  render_paragraph(frame, box, area, lines);
}

// Phones.

Text lockout_lines(const LockoutBanner& banner, std::uint16_t width) {
  Text lines;
  lines.emplace_back(" " + banner.title, look::kBad.with_bold());
  for (const auto& l : wrap_words(banner.explanation, less(width, 2)))
    lines.emplace_back(" " + l, look::kDim);
  lines.emplace_back(" u  Clear and let it try again", look::kCyan);
  return lines;
}

TableRow device_row(const DeviceView& d, bool wide, std::uint16_t name_width, bool paired) {
  const std::string name = d.label.empty() ? std::string(device_text::kUnnamed) : d.label;
  Line state = d.revoked ? Line(std::string(device_text::kBlocked), look::kBad)
                         : Line(std::string(device_text::kActive), look::kGood);
  const std::string date = first_scalars(d.createdAt, kPairedDateChars);
  if (wide)
    return row_of({Line(name), Line(d.role), std::move(state), Line(date),
                   Line(short_id(d.id), look::kDim)});
  std::vector<Line> cells{Line(fit_width_middle(name, name_width)),
                          Line(fit_width(d.role, kNarrowAccessColumns)), std::move(state)};
  if (paired) cells.emplace_back(date);
  return row_of(std::move(cells));
}

void draw_access(Buffer& frame, const Rect& area, const App& app, bool wide) {
  const ManagerSnapshot& s = app.snapshot;
  Rect panel = area;
  if (s.running) {
    if (const auto banner = lockout_banner(s.lockouts)) {
      const Text lines = lockout_lines(*banner, area.width);
      const auto height = as_u16(std::min<std::size_t>(area.height / 2, lines.size()));
      const auto parts = split_rows(area, {C::length(height), C::fill()});
      draw_paragraph(frame, parts[0], lines, Wrap::kNone);
      panel = parts[1];
    }
  }
  const auto rows = device_rows(app);
  const Block box = panel_block(list_box_title("Devices", rows.size(), app));
  if (!s.running) {
    const std::string_view hint = s.headless_install ? kStartHintStandalone : kStartHintApp;
    draw_message(frame, panel, box,
                 {Line(" Quarlo isn't running on this computer."),
                  Line(" " + std::string(hint), look::kDim)});
    return;
  }
  if (s.devices_error) {
    draw_message(frame, panel, box, {Line(" " + *s.devices_error)});
    return;
  }
  if (rows.empty()) {
    draw_message(frame, panel, box,
                 {Line(s.devices.empty() ? " No phones paired yet — press p to pair one."
                                         : " Nothing matches the filter.")});
    return;
  }

  std::vector<std::string> header{"NAME", "ACCESS", "STATE"};
  std::vector<Constraint> widths;
  const bool paired = wide || panel.width >= kNarrowPairedFrom;
  std::uint16_t name_width = 0;
  if (wide) {
    header.insert(header.end(), {"PAIRED", "ID"});
    widths = {C::fill(), C::length(8), C::length(8), C::length(kPairedColumns), C::length(8)};
  } else {
    name_width = as_u16(less(panel.width, paired ? 34 : 22));
    widths = {C::length(name_width), C::length(kNarrowAccessColumns),
              C::length(kNarrowAccessColumns)};
    if (paired) {
      header.emplace_back("PAIRED");
      widths.push_back(C::length(kPairedColumns));
    }
  }
  Table table = build_table(header, {}, std::move(widths));
  table.block = box;
  draw_list_table(frame, panel, std::move(table), rows.size(), app.selection,
                  [&](std::size_t r) { return device_row(*rows[r], wide, name_width, paired); });
}

// Sessions.

void draw_sessions(Buffer& frame, const Rect& area, const App& app, bool wide) {
  const ManagerSnapshot& s = app.snapshot;
  const auto rows = session_rows(app);
  const Block box = panel_block(list_box_title("Sessions", rows.size(), app));
  if (!s.sessions_available) {
    draw_message(frame, area, box,
                 {Line(" Sessions are not available on this computer — open Support, then Check "
                       "this computer.")});
    return;
  }
  if (rows.empty()) {
    draw_message(frame, area, box,
                 {Line(s.sessions.empty() ? " No sessions yet — press n to start one."
                                          : " Nothing matches the filter.")});
    return;
  }

  if (wide) {
    Table table = build_table({"NAME", "AGENT", "FOLDER"}, {}, {C::length(24), C::length(8), C::fill()});
    table.block = box;
    draw_list_table(frame, area, std::move(table), rows.size(), app.selection, [&](std::size_t r) {
      const NativeSession& n = *rows[r];
      return row_of({Line(session_display_name(n)), Line(n.agent.value_or("-")),
                     Line(n.root.value_or("-"), look::kDim)});
    });
    return;
  }

  const std::size_t c = area.width;
  const bool agent = c >= kNarrowAgentFrom;
  const std::size_t available = less(c, agent ? 14 : 6);
  const std::size_t folder =
      std::min(std::max(2 * available / 5, kFolderMinColumns), kFolderMaxColumns);
  const std::size_t name = less(available, folder);
  std::vector<std::string> header{"NAME"};
  std::vector<Constraint> widths{C::length(as_u16(name))};
  if (agent) {
    header.emplace_back("AGENT");
    widths.push_back(C::length(kNarrowAgentColumns));
  }
  header.emplace_back("FOLDER");
  widths.push_back(C::length(as_u16(folder)));
  Table table = build_table(header, {}, std::move(widths));
  table.block = box;
  const std::optional<std::string> home = env_get("HOME");
  draw_list_table(frame, area, std::move(table), rows.size(), app.selection, [&](std::size_t r) {
    const NativeSession& n = *rows[r];
    std::vector<Line> cells{Line(fit_width_middle(session_display_name(n), name))};
    if (agent) cells.emplace_back(fit_width(n.agent.value_or("-"), kNarrowAgentColumns));
    cells.emplace_back(n.root ? shorten_path(*n.root, home, folder) : std::string("-"), look::kDim);
    return row_of(std::move(cells));
  });
}

// Menu groups.

Line value(std::string text, Style style = {}) { return Line(std::move(text), style); }
Line value(const Span& span) { return Line(span.text, span.style); }

Line remote_access_value(const ManagerSnapshot& s) {
  if (!s.remote_on) return value("off — same network only", look::kDim);
  if (s.remote_connected)
    return value(s.reach_detail ? "on · connected · " + *s.reach_detail : "on · connected",
                 look::kGood);
  if (s.reach_detail) return value("on · " + *s.reach_detail, look::kBad);
  return value("on · connecting");
}

Text dashboard_lines(const ManagerSnapshot& s, std::size_t label_width) {
  auto row = [&](std::string_view label, const Line& v) { return setting_row(label_width, label, v); };
  Text lines;
  lines.push_back(row("Quarlo", value(state_value(s.running, "running", "not running"))));
  lines.push_back(row("Version", value(s.version)));
  lines.push_back(row("Computer", value(s.host_label)));
  lines.push_back(row("Phones", value(std::to_string(s.devices.size()))));
  lines.push_back(row("Remote access", remote_access_value(s)));
  lines.push_back(row("Sessions", s.sessions_available ? value(std::to_string(s.sessions.size()))
                                                       : value("not available", look::kBad)));
  if (s.headless_install) lines.push_back(row("Update", value("run `quarlo update`", look::kCyan)));
  for (const auto& notice : s.notices) {
    lines.emplace_back(" ! " + notice.title, look::kBad);
    lines.emplace_back("   " + notice.text, look::kDim);
    lines.emplace_back("   → " + notice.command, look::kCyan);
  }
  return lines;
}

Text logs_lines(const ManagerSnapshot& s) {
  Text lines;
  if (s.audit_days && s.audit_days->empty())
    lines.emplace_back(
        " No audit history. Actions get recorded once devices use sessions. Toggle it under Config.",
        look::kDim);
  if (s.config && !s.config->audit)
    lines.emplace_back(" Audit logging is turned off in Config. New actions will not be recorded.",
                       look::kBad);
  return lines;
}

// The folder lines the command line prints, without their indentation.
std::vector<std::string> folder_values(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  const std::string text = folders_lines(folders);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    while (line.starts_with(' ')) line.remove_prefix(1);
    out.emplace_back(line);
    at = end + 1;
  }
  return out;
}

Text config_lines(const ManagerSnapshot& s, std::size_t label_width) {
  Text lines;
  if (!s.config) {
    lines.emplace_back(" Not running — start it to see its settings.", look::kDim);
    return lines;
  }
  const ConfigView& c = *s.config;
  lines.push_back(setting_row(label_width, "Host label",
                              value(c.hostLabel.value_or("(default hostname)") +
                                    locked_suffix(c.locked, "hostLabel"))));
  lines.push_back(setting_row(label_width, "Audit log",
                              value(std::string(c.audit ? "on" : "off") +
                                    locked_suffix(c.locked, "audit"))));
  bool first = true;
  for (auto& folder : folder_values(c.allowedRoots)) {
    lines.push_back(setting_row(label_width, first ? "Folders" : "", value(folder, look::kDim)));
    first = false;
  }
  lines.emplace_back(" Folders this computer allows are read-only here, as in the app.", look::kDim);
  if (!c.locked.empty())
    lines.emplace_back(" Some settings are set by your administrator and cannot be changed here.",
                       look::kBad);
  return lines;
}

Text info_lines(GroupKind kind, const ManagerSnapshot& s, std::size_t label_width) {
  switch (kind) {
    case GroupKind::kDashboard: return dashboard_lines(s, label_width);
    case GroupKind::kLogs: return logs_lines(s);
    case GroupKind::kConfig: return config_lines(s, label_width);
    case GroupKind::kCloud:
      return {setting_row(label_width, "Account",
                          value(state_value(s.signed_in, "signed in",
                                            "not signed in — sign in to reach it from anywhere")))};
    default: return {};
  }
}

void draw_menu_group(Buffer& frame, const Rect& area, const App& app, bool wide) {
  const GroupKind kind = group_at(app.focus);
  const Block box = panel_block(group_title(kind));
  box.draw(frame, area);
  const Rect inner = Block::inner(area);
  if (inner.empty()) return;

  const Text lines = info_lines(kind, app.snapshot, wide ? 16 : 15);
  const std::size_t info_height = wrapped_rows(lines, inner.width, Wrap::kKeepBlanks) + 1;
  const auto parts = split_rows(inner, {C::length(as_u16(info_height)), C::fill()});
  draw_paragraph(frame, parts[0], lines, Wrap::kKeepBlanks);

  const auto items = group_items(app);
  if (items.empty()) return;
  std::vector<TableRow> rows;
  rows.reserve(items.size());
  if (wide) {
    for (const auto& item : items)
      rows.push_back(row_of({Line(item.label), Line(item.description, look::kDim)}));
    build_table({"ACTION", ""}, std::move(rows), {C::length(kActionColumns), C::fill()})
        .draw(frame, parts[1], app.selection);
    return;
  }
  const std::size_t cut = less(parts[1].width, 2);
  for (const auto& item : items) {
    TableRow row;
    row.cells.push_back(
        {Line(fit_width(item.label, cut)), Line(fit_width(item.description, cut), look::kDim)});
    rows.push_back(std::move(row));
  }
  build_table({"ACTION"}, std::move(rows), {C::fill()}).draw(frame, parts[1], app.selection);
}

}  // namespace

void draw_group_content(Buffer& frame, const Rect& area, const App& app, bool wide) {
  switch (group_at(app.focus)) {
    case GroupKind::kAccess: draw_access(frame, area, app, wide); return;
    case GroupKind::kSessions: draw_sessions(frame, area, app, wide); return;
    default: draw_menu_group(frame, area, app, wide); return;
  }
}

}  // namespace quarlo::cli::tui
