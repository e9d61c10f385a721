#include "tui/menu_items.h"

#include <algorithm>

namespace quarlo::cli::tui {
namespace {

constexpr char32_t kDeleteDayKey = U'd';

std::vector<std::string> host_label_args() { return {"config", "name"}; }

bool locked(const ConfigView& config, std::string_view key) {
  return std::find(config.locked.begin(), config.locked.end(), key) != config.locked.end();
}

std::vector<MenuItem> dashboard_items(const ManagerSnapshot& s) {
  std::vector<MenuItem> items;
  items.push_back(menu_item("Show full status", "Everything about this computer", {"status"}));
  if (s.remote_on)
    items.push_back(menu_item("Turn off remote access",
                              "Only reach this computer from your own network", {"remote", "off"},
                              "Turn off remote access? Your phone keeps working on this network."));
  else
    items.push_back(menu_item("Turn on remote access", "Reach this computer from anywhere",
                              {"remote", "on"}));
  return items;
}

MenuItem audit_day_item(const std::string& day, bool latest) {
  MenuItem item = menu_item("Audit trail · " + day, latest ? "latest" : "", {"audit", "show", day});
  item.viewer = viewer_spec_for_day(day);
  item.key_actions.push_back(
      {"delete day", kDeleteDayKey,
       menu_item("Delete " + day, "", {"audit", "delete", day, "--yes"},
                 "Delete audit log for " + day + "? This cannot be undone.")});
  return item;
}

std::vector<MenuItem> logs_items(const ManagerSnapshot& s) {
  std::vector<MenuItem> items;
  MenuItem logs = menu_item("View logs", "The most recent log lines", {"logs"});
  logs.viewer = viewer::Logs{};
  items.push_back(std::move(logs));
  if (s.audit_days)
    for (std::size_t i = 0; i < s.audit_days->size(); ++i)
      items.push_back(audit_day_item((*s.audit_days)[i], i == 0));
  return items;
}

std::vector<MenuItem> config_items(const ManagerSnapshot& s) {
  std::vector<MenuItem> items;
  if (!s.config) return items;
  if (!locked(*s.config, "hostLabel"))
    items.push_back(menu_item_with_prompt("Change host label",
                                          "How this host identifies itself to paired phones",
                                          host_label_args(),
                                          "Host label (empty = the computer's own name)"));
  if (!locked(*s.config, "audit")) {
    if (s.config->audit)
      items.push_back(menu_item("Turn audit log off", "Stop recording who did what, when",
                                {"config", "audit", "off"},
                                "Turn the audit log off? New actions will not be recorded."));
    else
      items.push_back(menu_item("Turn audit log on", "Record who did what, when",
                                {"config", "audit", "on"}));
  }
  return items;
}

std::vector<MenuItem> support_items() {
  return {
      menu_item("Check this computer", "Find what is wrong and how to fix it", {"doctor"}),
      menu_item("Copy app details", "Version, state and recent log", {"support", "details"}),
      menu_item_with_prompt("Report a problem",
                            "Send a support case: what you write, plus the app version and OS",
                            {"support", "send"}, "What happened?"),
      menu_item_with_prompt("Send feedback", "Tell us what you think",
                            {"support", "send", "--feedback"}, "Your feedback"),
  };
}

std::vector<MenuItem> cloud_items(const ManagerSnapshot& s) {
  std::vector<MenuItem> items;
  if (s.signed_in)
    items.push_back(menu_item(
        "Sign out", "Unlink this computer from your cloud account", {"cloud", "logout"},
        "Sign out? This computer is unlinked from your account and remote access stops."));
  else
    items.push_back(menu_item("Sign in", "Approve a code in your browser", {"cloud", "login"}));
  items.push_back(menu_item("Show cloud status", "The cloud account this computer is linked to",
                            {"cloud", "status"}));
  return items;
}

}  // namespace

std::vector<MenuItem> group_items(const App& app) {
  const ManagerSnapshot& s = app.snapshot;
  switch (group_at(app.focus)) {
    case GroupKind::kDashboard: return dashboard_items(s);
    case GroupKind::kLogs: return logs_items(s);
    case GroupKind::kConfig: return config_items(s);
    case GroupKind::kSupport: return support_items();
    case GroupKind::kCloud: return cloud_items(s);
    case GroupKind::kAccess:
    case GroupKind::kSessions: break;
  }
  return {};
}

MenuItem menu_item(std::string label, std::string description, std::vector<std::string> args,
                   std::optional<std::string> confirm) {
  MenuItem item;
  item.label = std::move(label);
  item.description = std::move(description);
  item.args = std::move(args);
  item.confirm = std::move(confirm);
  return item;
}

MenuItem menu_item_with_prompt(std::string label, std::string description,
                               std::vector<std::string> args, std::string prompt) {
  MenuItem item = menu_item(std::move(label), std::move(description), std::move(args));
  item.prompt = std::move(prompt);
  return item;
}

bool takes_empty_argument(const MenuItem& item) {
  return item.prompt && item.args == host_label_args();
}

}  // namespace quarlo::cli::tui
