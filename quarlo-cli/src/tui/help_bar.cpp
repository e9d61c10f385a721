#include "tui/help_bar.h"

#include <algorithm>

#include "app/cli_text.h"
#include "tui/drawing.h"
#include "tui/menu_items.h"
#include "tui/view.h"

namespace quarlo::cli::tui {
namespace {

using Items = std::vector<HelpItem>;

// On a narrower terminal the legend keeps this many keys besides "?".
constexpr std::size_t kNarrowMaxItems = 4;

const HelpItem kMove{"↑↓", "move"};
const HelpItem kGroup{"Tab", "group"};
const HelpItem kFilter{"/", "filter"};
const HelpItem kHelp{"?", "help"};
const HelpItem kQuit{"q", "quit"};

std::string sub_action_key(char32_t ch) {
  if (ch == U'd') return "d";
  if (ch == U'f') return "f";
  return "?";
}

Items main_screen_items(const App& app) {
  if (app.filter_editing) return {{"Enter", "keep filter"}, {"Esc", "clear"}};
  switch (group_at(app.focus)) {
    case GroupKind::kAccess:
      if (!app.snapshot.lockouts.empty())
        return {kMove, kGroup, {"Enter", "edit"}, {"p", "pair"}, {"u", "clear lockout"},
                kFilter, kHelp, kQuit};
      return {kMove,         kGroup,        {"Enter", "edit"}, {"p", "pair"}, {"r", "rename"},
              {"b", "block"}, {"d", "remove"}, kFilter,          kHelp,         kQuit};
    case GroupKind::kSessions:
      return {kMove,        kGroup,  {"Enter", "open"}, {"n", "new"}, {"r", "rename"},
              {"d", "end"}, kFilter, kHelp,             kQuit};
    default:
      break;
  }
  Items items{kMove, kGroup, {"Enter", "run"}};
  const auto entries = group_items(app);
  if (app.selection < entries.size())
    for (const auto& sub : entries[app.selection].key_actions)
      items.push_back({sub_action_key(sub.key), sub.label});
  items.push_back(kHelp);
  items.push_back(kQuit);
  return items;
}

Items output_log_items(const OutputLog& log) {
  if (log.running) return {{"↑↓", "scroll"}, {"Esc", "stop"}};
  Items items{{"↑↓", "scroll"}};
  if (log.viewer) {
    if (std::holds_alternative<viewer::Logs>(*log.viewer)) {
      items.push_back({"l", "level"});
    } else {
      items.push_back({"a", "action"});
      items.push_back({"s", "session"});
    }
    items.push_back({"/", "search"});
    if (viewer_has_filters(*log.viewer)) items.push_back({"x", "clear filters"});
  }
  items.push_back({"Enter", "close"});
  return items;
}

struct OverlayItems {
  Items operator()(const overlay::Help&) const { return {{"any key", "close"}}; }
  Items operator()(const overlay::Confirm&) const { return {{"y", "yes"}, {"n", "no"}}; }
  Items operator()(const overlay::TextInput&) const { return {{"Enter", "save"}, {"Esc", "cancel"}}; }
  Items operator()(const overlay::AccessLevel&) const {
    return {{"↑↓", "choose"}, {"Enter", "save"}, {"Esc", "cancel"}};
  }
  Items operator()(const overlay::Permissions&) const {
    return {{"↑↓", "move"}, {"Space", "change"}, {"Esc", "close"}};
  }
  Items operator()(const overlay::Folders&) const {
    return {{"a", "add"}, {"d", "remove"}, {"x", "no limit"}, {"Esc", "back"}};
  }
  Items operator()(const overlay::AllowList&) const {
    return {{"Space", "tick"}, {"Enter", "save"}, {"Esc", "back"}};
  }
  Items operator()(const overlay::NewSessionDevices&) const {
    return {{"Space", "tick"}, {"Enter", "start"}, {"Esc", "cancel"}};
  }
  Items operator()(const overlay::PairPanel&) const { return {{"p", "new code"}, {"Esc", "close"}}; }
  Items operator()(const overlay::OutputLog& log) const { return output_log_items(log); }
  Items operator()(const overlay::Chooser&) const {
    return {{"↑↓", "choose"}, {"Enter", "show"}, {"Esc", "back"}};
  }
};

std::size_t item_width(const HelpItem& item) {
  return scalar_count(item.key) + scalar_count(item.label) + 3;
}

}  // namespace

std::vector<HelpItem> help_items(const App& app) {
  if (app.overlay) return std::visit(OverlayItems{}, *app.overlay);
  return main_screen_items(app);
}

std::vector<HelpItem> help_bar_items(const std::vector<HelpItem>& items, std::size_t terminal_width,
                                     std::size_t line_width) {
  std::size_t total = 0;
  for (const auto& item : items) total += item_width(item);
  if (terminal_width >= kWideColumns && total < line_width) return items;

  const auto help = std::find_if(items.begin(), items.end(),
                                 [](const HelpItem& i) { return i.key == "?"; });
  std::vector<const HelpItem*> candidates;
  for (bool arrows : {false, true})
    for (const auto& item : items)
      if (item.key != "?" && item.key != "q" && (item.key == "↑↓") == arrows)
        candidates.push_back(&item);

  std::size_t budget = line_width;
  const std::size_t reserved = help != items.end() ? item_width(*help) + 1 : 1;
  budget = budget > reserved ? budget - reserved : 0;
  const bool capped = terminal_width < kWideColumns && help != items.end();

  std::vector<HelpItem> shown;
  for (const HelpItem* c : candidates) {
    if (capped && shown.size() == kNarrowMaxItems) break;
    const std::size_t w = item_width(*c);
    if (w > budget) continue;
    budget -= w;
    shown.push_back(*c);
  }
  if (help != items.end()) shown.push_back(*help);
  return shown;
}

Line help_bar_line(const std::vector<HelpItem>& items) {
  Line line(" ");
  for (const auto& item : items) {
    line.add(item.key, look::kKey);
    line.add(" " + item.label + "  ", look::kDim);
  }
  return line;
}

void draw_help_bar(Buffer& frame, const App& app, std::uint16_t terminal_width, const Rect& area) {
  if (area.empty()) return;
  const auto shown = help_bar_items(help_items(app), terminal_width, area.width);
  draw_line(frame, area.x, area.y, area.width, help_bar_line(shown));
}

}  // namespace quarlo::cli::tui
