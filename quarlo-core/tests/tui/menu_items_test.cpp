// The entries of the manager's menu groups, worked out from the snapshot:
// labels, descriptions, arguments, questions, prompts, viewers and the
// audit days' delete key.
#include "tui/menu_items.h"

#include <gtest/gtest.h>

#include "support/manager_frames.h"

namespace quarlo::cli::tui {
namespace {

using Args = std::vector<std::string>;

std::vector<MenuItem> items_of(GroupKind group, const ManagerSnapshot& s) {
  App app = new_app(s);
  app.focus = static_cast<std::size_t>(group);
  return group_items(app);
}

std::vector<std::string> labels(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.label);
  return out;
}

TEST(ManagerMenuItems, BuildersLeaveTheRestEmpty) {
  const MenuItem plain = menu_item("Show full status", "Everything", {"status"});
  EXPECT_EQ(plain.args, Args{"status"});
  EXPECT_FALSE(plain.confirm || plain.prompt || plain.viewer);
  EXPECT_TRUE(plain.key_actions.empty());
  EXPECT_EQ(menu_item("a", "b", {"x"}, "Sure?").confirm, "Sure?");
  const MenuItem asked = menu_item_with_prompt("Report a problem", "d", {"support", "send"}, "What?");
  EXPECT_EQ(asked.prompt, "What?");
  EXPECT_FALSE(asked.confirm);
}

TEST(ManagerMenuItems, EveryGroupsEntries) {
  ManagerSnapshot s = test::manager_snapshot_running();
  s.audit_days = std::vector<std::string>{"2026-01-03", "2026-01-02"};
  const struct {
    GroupKind group;
    std::size_t index;
    MenuItem want;
  } cases[] = {
      {GroupKind::kDashboard, 0,
       menu_item("Show full status", "Everything about this computer", {"status"})},
      {GroupKind::kDashboard, 1,
       menu_item("Turn on remote access", "Reach this computer from anywhere", {"remote", "on"})},
      {GroupKind::kConfig, 0,
       menu_item_with_prompt("Change host label", "How this host identifies itself to paired phones",
                             {"config", "name"}, "Host label (empty = the computer's own name)")},
      {GroupKind::kConfig, 1,
       menu_item("Turn audit log off", "Stop recording who did what, when", {"config", "audit", "off"},
                 "Turn the audit log off? New actions will not be recorded.")},
      {GroupKind::kSupport, 0,
       menu_item("Check this computer", "Find what is wrong and how to fix it", {"doctor"})},
      {GroupKind::kSupport, 1,
       menu_item("Copy app details", "Version, state and recent log", {"support", "details"})},
      {GroupKind::kSupport, 2,
       menu_item_with_prompt("Report a problem",
                             "Send a support case: what you write, plus the app version and OS",
                             {"support", "send"}, "What happened?")},
      {GroupKind::kSupport, 3,
       menu_item_with_prompt("Send feedback", "Tell us what you think",
                             {"support", "send", "--feedback"}, "Your feedback")},
      {GroupKind::kCloud, 0,
       menu_item("Sign in", "Approve a code in your browser", {"cloud", "login"})},
  };
  for (const auto& c : cases) {
    const auto items = items_of(c.group, s);
    ASSERT_LT(c.index, items.size()) << group_title(c.group);
    EXPECT_EQ(items[c.index], c.want) << group_title(c.group) << " " << c.index;
  }
  EXPECT_EQ(items_of(GroupKind::kSupport, s).size(), 4u);
  EXPECT_TRUE(items_of(GroupKind::kAccess, s).empty());
  EXPECT_TRUE(items_of(GroupKind::kSessions, s).empty());
}

TEST(ManagerMenuItems, DashboardFollowsTheRemoteSwitch) {
  ManagerSnapshot s = test::manager_snapshot_stopped();
  s.remote_on = true;
  const auto items = items_of(GroupKind::kDashboard, s);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1], menu_item("Turn off remote access",
                                "Only reach this computer from your own network", {"remote", "off"},
                                "Turn off remote access? Your phone keeps working on this network."));
}

TEST(ManagerMenuItems, LogsHaveTheViewerAndOneEntryPerAuditDay) {
  ManagerSnapshot s = test::manager_snapshot_stopped();
  auto items = items_of(GroupKind::kLogs, s);
  ASSERT_EQ(items.size(), 1u);  // daemon down: no days
  EXPECT_EQ(items[0].label, "View logs");
  EXPECT_EQ(items[0].description, "The most recent log lines");
  EXPECT_EQ(items[0].args, Args{"logs"});
  EXPECT_EQ(items[0].viewer, ViewerSpec(viewer::Logs{}));

  s.audit_days = std::vector<std::string>{"2026-01-03", "2026-01-02"};
  items = items_of(GroupKind::kLogs, s);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(labels(items),
            (std::vector<std::string>{"View logs", "Audit trail · 2026-01-03", "Audit trail · 2026-01-02"}));
  EXPECT_EQ(items[1].description, "latest");
  EXPECT_EQ(items[2].description, "");
  EXPECT_EQ(items[2].args, (Args{"audit", "show", "2026-01-02"}));
  EXPECT_EQ(items[2].viewer, viewer_spec_for_day("2026-01-02"));
  ASSERT_EQ(items[2].key_actions.size(), 1u);
  const auto& del = items[2].key_actions[0];
  EXPECT_EQ(del.label, "delete day");
  EXPECT_EQ(del.key, U'd');
  EXPECT_EQ(del.item, menu_item("Delete 2026-01-02", "", {"audit", "delete", "2026-01-02", "--yes"},
                                "Delete audit log for 2026-01-02? This cannot be undone."));
}

TEST(ManagerMenuItems, ConfigFollowsTheSettingsAndTheirLocks) {
  ManagerSnapshot s = test::manager_snapshot_stopped();
  EXPECT_TRUE(items_of(GroupKind::kConfig, s).empty());  // no settings view

  s.config = ConfigView{};
  s.config->audit = false;
  EXPECT_EQ(labels(items_of(GroupKind::kConfig, s)),
            (std::vector<std::string>{"Change host label", "Turn audit log on"}));
  EXPECT_EQ(items_of(GroupKind::kConfig, s)[1],
            menu_item("Turn audit log on", "Record who did what, when", {"config", "audit", "on"}));
  s.config->locked = {"hostLabel"};
  EXPECT_EQ(labels(items_of(GroupKind::kConfig, s)), std::vector<std::string>{"Turn audit log on"});
  s.config->locked = {"audit"};
  EXPECT_EQ(labels(items_of(GroupKind::kConfig, s)), std::vector<std::string>{"Change host label"});
  s.config->locked = {"audit", "hostLabel"};
  EXPECT_TRUE(items_of(GroupKind::kConfig, s).empty());
}

TEST(ManagerMenuItems, CloudFollowsTheLink) {
  ManagerSnapshot s = test::manager_snapshot_stopped();
  EXPECT_EQ(labels(items_of(GroupKind::kCloud, s)),
            (std::vector<std::string>{"Sign in", "Show cloud status"}));
  s.signed_in = true;
  const auto items = items_of(GroupKind::kCloud, s);
  EXPECT_EQ(labels(items), (std::vector<std::string>{"Sign out", "Show cloud status"}));
  EXPECT_EQ(items[0].args, (Args{"cloud", "logout"}));
  ASSERT_TRUE(items[0].confirm);
  EXPECT_NE(items[0].confirm->find("unlinked"), std::string::npos);
  EXPECT_EQ(items[1].args, (Args{"cloud", "status"}));
  EXPECT_FALSE(items[1].description.empty());
}

}  // namespace
}  // namespace quarlo::cli::tui
