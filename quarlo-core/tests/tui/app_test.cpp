// The manager's state: the output log and its escape filter, the filter
// and the rows it leaves, moving between groups, the selection after a
// refresh, a pairing panel closed by a new device, and the viewer specs.
#include "tui/app.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/manager_frames.h"
#include "tui/menu_items.h"

namespace quarlo::cli::tui {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

const MonoTime kT0 = MonoTime{} + 1000s;

Lines lines_of(const OutputLog& log) { return Lines(log.lines.begin(), log.lines.end()); }

OutputLog pushed(const std::vector<std::string>& pieces) {
  OutputLog log = new_output_log("run", kT0);
  for (const auto& p : pieces) output_log_push(log, p);
  return log;
}

TEST(ManagerOutputLog, StartsWithOneEmptyLineAndRunning) {
  const OutputLog log = new_output_log("Check this computer", kT0);
  EXPECT_EQ(log.title, "Check this computer");
  EXPECT_EQ(lines_of(log), Lines{""});
  EXPECT_EQ(log.started, kT0);
  EXPECT_TRUE(log.running);
  EXPECT_FALSE(log.stopping);
  EXPECT_FALSE(log.pending_cr);
  EXPECT_FALSE(log.exit_ok.has_value());
  EXPECT_FALSE(log.viewer.has_value());
  EXPECT_EQ(log.scroll_back, 0u);
  EXPECT_EQ(log.escape_state, EscapeState::kText);
}

TEST(ManagerOutputLog, FiltersEscapesAndFollowsCarriageReturns) {
  const std::string esc = "\x1b";
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    Lines want;
  } cases[] = {
      {"CR LF is one line end", {"a", "\r", "\n", "b", "\n"}, {"a", "b", ""}},
      {"CR LF in one piece", {"a\r\nb\n"}, {"a", "b", ""}},
      {"progress keeps its last state", {"10%\r50%\r90%\n"}, {"90%", ""}},
      {"a pending CR empties the line once", {"a\r", "bc", "d"}, {"bcd"}},
      {"colour sequence", {esc + "[1;31m" + "word" + esc + "[0m"}, {"word"}},
      {"cut after ESC [", {esc + "[", "1;31mword" + esc + "[0m"}, {"word"}},
      {"cut after ESC [1;3", {esc + "[1;3", "1mword", esc, "[0m"}, {"word"}},
      {"title ended by BEL", {esc + "]0;t\x07x"}, {"x"}},
      {"title ended by ESC \\", {esc + "]0;t" + esc + "\\x"}, {"x"}},
      {"title cut inside", {esc + "]0;ti", "tle" + esc, "\\x"}, {"x"}},
      {"other escapes drop one character", {esc + "7ab"}, {"ab"}},
      {"a tab is four spaces", {"a\tb"}, {"a    b"}},
      {"C1 U+0085 and BEL are dropped", {"a\u0085b\x07" "c\x7f" "d"}, {"abcd"}},
      {"other controls are dropped", {"a\x01\x08\x0b\x0c" "b"}, {"ab"}},
      {"non-ASCII text stays", {"héllo ✓ 日本\u00a0x"}, {"héllo ✓ 日本\u00a0x"}},
      {"invalid bytes show as U+FFFD", {"a\xff" "b"}, {"a\xef\xbf\xbd" "b"}},
  };
  for (const auto& c : cases) {
    const OutputLog log = pushed(c.pieces);
    EXPECT_EQ(lines_of(log), c.want) << c.name;
    EXPECT_EQ(log.escape_state, EscapeState::kText) << c.name;
  }
}

TEST(ManagerOutputLog, CarriesStateBetweenPieces) {
  OutputLog log = pushed({"a\r"});
  EXPECT_TRUE(log.pending_cr);
  EXPECT_EQ(output_log_last_line(log), "a");
  // An escape after a lone CR settles it: the line starts again.
  output_log_push(log, "\x1b");
  EXPECT_EQ(log.escape_state, EscapeState::kEscape);
  EXPECT_FALSE(log.pending_cr);
  EXPECT_EQ(output_log_last_line(log), "");
  output_log_push(log, "]");
  EXPECT_EQ(log.escape_state, EscapeState::kOsc);
  output_log_push(log, "0;t\x1b");
  EXPECT_EQ(log.escape_state, EscapeState::kOscEscape);
  output_log_push(log, "\\b\r");
  EXPECT_EQ(log.escape_state, EscapeState::kText);
  EXPECT_TRUE(log.pending_cr);
  output_log_push(log, "\n");
  EXPECT_EQ(lines_of(log), (Lines{"b", ""}));
}

TEST(ManagerOutputLog, KeepsTheNewest5000Lines) {
  OutputLog log = new_output_log("run", kT0);
  output_log_push(log, "first\n");
  output_log_push(log, std::string(5000, '\n'));
  ASSERT_EQ(log.lines.size(), kOutputLogMaxLines);
  EXPECT_EQ(log.lines.front(), "");  // "first" was the oldest and went

  OutputLog feeds = new_output_log("run", kT0);
  output_log_push(feeds, std::string(5001, '\n'));
  EXPECT_EQ(feeds.lines.size(), 5000u);
  // Numbered lines: the oldest go first, the newest and the line being
  // written stay.
  OutputLog numbered = new_output_log("run", kT0);
  for (int i = 0; i < 6000; ++i) output_log_push(numbered, std::to_string(i) + "\n");
  output_log_push(numbered, "tail");
  EXPECT_EQ(numbered.lines.size(), 5000u);
  EXPECT_EQ(numbered.lines.front(), "1001");
  EXPECT_EQ(numbered.lines[numbered.lines.size() - 2], "5999");
  EXPECT_EQ(output_log_last_line(numbered), "tail");
}

TEST(ManagerOutputLog, ContentLinesAndScrolling) {
  OutputLog log = pushed({"a\nb\nc\n"});
  EXPECT_EQ(log.lines.size(), 4u);
  EXPECT_EQ(output_log_content_lines(log), 3u);  // the empty last line does not count
  output_log_push(log, "d");
  EXPECT_EQ(output_log_content_lines(log), 4u);

  output_log_scroll(log, true, 3);
  EXPECT_EQ(log.scroll_back, 3u);
  output_log_scroll(log, true, 10);
  EXPECT_EQ(log.scroll_back, 4u);  // never past the first content line
  output_log_scroll(log, true, SIZE_MAX);
  EXPECT_EQ(log.scroll_back, 4u);
  output_log_scroll(log, false, 1);
  EXPECT_EQ(log.scroll_back, 3u);
  output_log_scroll(log, false, 10);
  EXPECT_EQ(log.scroll_back, 0u);

  OutputLog empty = new_output_log("run", kT0);
  EXPECT_EQ(output_log_content_lines(empty), 0u);
  output_log_scroll(empty, true, 1);
  EXPECT_EQ(empty.scroll_back, 0u);
}

TEST(ManagerOutputLog, OutputReachesOnlyAnOpenLog) {
  App app = new_app(test::manager_snapshot_stopped());
  app_feed_output(app, "dropped\n");
  EXPECT_FALSE(app.overlay.has_value());
  app.overlay = overlay::Help{};
  app_feed_output(app, "dropped\n");
  EXPECT_EQ(*app.overlay, Overlay(overlay::Help{}));
  app.overlay = new_output_log("run", kT0);
  app_feed_output(app, "one\ntwo");
  EXPECT_EQ(lines_of(std::get<OutputLog>(*app.overlay)), (Lines{"one", "two"}));
}

TEST(ManagerFilter, TrimsAndIgnoresCase) {
  EXPECT_TRUE(filter_matches("  KITCHEN ", {"my kitchen phone"}));
  EXPECT_TRUE(filter_matches("kitchen", {"", "MY KITCHEN"}));
  EXPECT_TRUE(filter_matches("ÉTÉ", {"un été"}));
  EXPECT_FALSE(filter_matches("attic", {"my kitchen phone", "abc123"}));
  EXPECT_FALSE(filter_matches("kitchen", {}));
  for (const char* blank : {"", "   ", "\t \u00a0"}) {
    EXPECT_TRUE(filter_matches(blank, {"anything"})) << blank;
    EXPECT_TRUE(filter_matches(blank, {})) << blank;
  }
}

TEST(ManagerFilter, RowsMatchOnTheirOwnFields) {
  ManagerSnapshot s = test::manager_snapshot_running();
  s.devices = {test::manager_device("aaaa1111", "my kitchen phone", "full"),
               test::manager_device("bbbb2222", "Office", "view"),
               test::manager_device("cccc3333", "", "operate")};
  s.sessions = {test::manager_session("s-one", "build", "claude", "/home/u/quarlo"),
                test::manager_session("s-two", std::nullopt, std::nullopt, std::nullopt)};
  App app = new_app(s);
  auto device_ids = [&] {
    std::vector<std::string> ids;
    for (const auto* d : device_rows(app)) ids.push_back(d->id);
    return ids;
  };
  auto session_ids = [&] {
    std::vector<std::string> ids;
    for (const auto* n : session_rows(app)) ids.push_back(n->id);
    return ids;
  };
  EXPECT_EQ(device_ids(), (Lines{"aaaa1111", "bbbb2222", "cccc3333"}));
  app.filter = "  KITCHEN ";
  EXPECT_EQ(device_ids(), Lines{"aaaa1111"});
  app.filter = "bbbb";
  EXPECT_EQ(device_ids(), Lines{"bbbb2222"});
  app.filter = "OPERATE";
  EXPECT_EQ(device_ids(), Lines{"cccc3333"});
  app.filter = "claude";
  EXPECT_EQ(session_ids(), Lines{"s-one"});
  app.filter = "quarlo";
  EXPECT_EQ(session_ids(), Lines{"s-one"});
  app.filter = "two";
  EXPECT_EQ(session_ids(), Lines{"s-two"});
  app.filter = "zz";
  EXPECT_TRUE(session_ids().empty());
  EXPECT_TRUE(device_ids().empty());

  app.filter.clear();
  app.selection = 1;
  ASSERT_TRUE(selected_session(app));
  EXPECT_EQ(selected_session(app)->id, "s-two");
  app.selection = 2;
  EXPECT_FALSE(selected_session(app));
  EXPECT_EQ(find_device_view(s.devices, "bbbb2222")->label, "Office");
  EXPECT_EQ(find_device_view(s.devices, "bbbb"), nullptr);
}

TEST(ManagerGroups, OrderTitlesAndCycling) {
  const auto& order = group_order();
  ASSERT_EQ(order.size(), kGroupCount);
  Lines titles;
  for (GroupKind k : order) titles.emplace_back(group_title(k));
  EXPECT_EQ(titles, (Lines{"Dashboard", "Access", "Sessions", "Logs", "Config", "Support", "Cloud"}));
  EXPECT_EQ(group_at(1), GroupKind::kAccess);
  EXPECT_EQ(group_at(99), GroupKind::kCloud);

  App app = new_app(test::manager_snapshot_running());
  const struct {
    std::size_t from;
    bool forward;
    std::size_t to;
  } moves[] = {{6, true, 0}, {0, false, 6}, {2, true, 3}, {2, false, 1}};
  for (const auto& m : moves) {
    app.focus = m.from;
    app.selection = 4;
    app.filter = "kitchen";
    app.filter_editing = true;
    app_cycle_group(app, m.forward);
    EXPECT_EQ(app.focus, m.to) << m.from << (m.forward ? " Tab" : " BackTab");
    EXPECT_EQ(app.selection, 0u);
    EXPECT_TRUE(app.filter.empty());
    EXPECT_FALSE(app.filter_editing);
  }
}

TEST(ManagerSelection, IsClampedToTheRowsAfterARefresh) {
  ManagerSnapshot s = test::manager_snapshot_running();
  for (int i = 0; i < 5; ++i) s.devices.push_back(test::manager_device("id" + std::to_string(i), "d"));
  App app = new_app(s);
  app.focus = 1;
  app.selection = 4;
  ManagerSnapshot two = s;
  two.devices.resize(2);
  app_apply_refresh(app, two, kT0);
  EXPECT_EQ(app.selection, 1u);
  app.selection = 4;
  ManagerSnapshot none = s;
  none.devices.clear();
  app_apply_refresh(app, none, kT0);
  EXPECT_EQ(app.selection, 0u);
  EXPECT_EQ(app.focus, 1u);
  EXPECT_FALSE(app.status);

  // Menu groups count their entries: the Dashboard has two.
  app.focus = 0;
  app.selection = 9;
  app_clamp_selection(app);
  EXPECT_EQ(app.selection, 1u);
  // The filter counts in Sessions.
  ManagerSnapshot sessions = s;
  sessions.sessions = {test::manager_session("a"), test::manager_session("b"),
                       test::manager_session("c")};
  app_apply_refresh(app, sessions, kT0);
  app.focus = 2;
  app.selection = 2;
  app.filter = "b";
  app_clamp_selection(app);
  EXPECT_EQ(app.selection, 0u);
}

TEST(ManagerRefresh, ANewDeviceClosesThePairingPanel) {
  ManagerSnapshot s = test::manager_snapshot_running();
  s.devices = {test::manager_device("old-1", "Laptop")};
  App app = new_app(s);
  app.focus = 4;
  PairPanel panel;
  panel.known_ids = {"old-1"};
  panel.opened = kT0;
  app.overlay = panel;

  // A refresh with nothing new leaves the panel open.
  app_apply_refresh(app, s, kT0 + 2s);
  ASSERT_TRUE(app.overlay);
  EXPECT_TRUE(std::holds_alternative<PairPanel>(*app.overlay));
  EXPECT_EQ(app.focus, 4u);

  ManagerSnapshot paired = s;
  paired.devices.push_back(test::manager_device("new-2", "Kitchen"));
  app_apply_refresh(app, paired, kT0 + 4s);
  EXPECT_FALSE(app.overlay);
  EXPECT_EQ(app.focus, 1u);
  ASSERT_TRUE(app.status);
  EXPECT_EQ(app.status->text, "Paired “Kitchen”.");
  EXPECT_TRUE(app.status->ok);
  EXPECT_EQ(app.status->shown_at, kT0 + 4s);
  EXPECT_EQ(app.snapshot.devices.size(), 2u);

  // Without a label the label is used as it is.
  app.overlay = panel;
  ManagerSnapshot unnamed = s;
  unnamed.devices.push_back(test::manager_device("new-3", ""));
  app_apply_refresh(app, unnamed, kT0 + 6s);
  EXPECT_EQ(app.status->text, "Paired “”.");

  // Another overlay, a status and the focus stay on an ordinary refresh.
  app.overlay = overlay::Help{};
  app.focus = 5;
  app_apply_refresh(app, paired, kT0 + 8s);
  EXPECT_TRUE(app.overlay);
  EXPECT_EQ(app.focus, 5u);
  EXPECT_EQ(app.status->text, "Paired “”.");
}

TEST(ManagerStatus, SetStatusReplacesIt) {
  App app = new_app(test::manager_snapshot_stopped());
  set_status(app, "Saved.", true, kT0);
  set_status(app, "That wasn't accepted.", false, kT0 + 1s);
  EXPECT_EQ(app.status, (StatusLine{"That wasn't accepted.", kT0 + 1s, false}));
}

TEST(ManagerDevices, TheManagerNamesADeviceWithoutQuotes) {
  const struct {
    std::string id, label, want;
  } cases[] = {
      {"abcdefgh1234", "Kitchen", "Kitchen"},
      {"abcdefgh1234", "", "device abcdefgh"},
      {"abcdefgh", "", "device abcdefgh"},
      {"abc", "", "device abc"},
      // The 8th byte is inside "é": the whole id.
      {"abcdefg\xc3\xa9xyz", "", "device abcdefg\xc3\xa9xyz"},
      {"abcdef\xc3\xa9xyz", "", "device abcdef\xc3\xa9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device_name(test::manager_device(c.id, c.label)), c.want) << c.id;
}

TEST(ManagerViewers, ClearedFormsAndFilterValues) {
  const ViewerSpec day = viewer_spec_for_day("2026-01-02");
  EXPECT_EQ(day, ViewerSpec(viewer::Audit{"2026-01-02", "", std::nullopt, std::nullopt}));
  EXPECT_FALSE(viewer_has_filters(day));
  EXPECT_EQ(viewer_spec_cleared(day), day);

  const ViewerSpec audit = viewer::Audit{"2026-01-02", "rm", "fs-write", "s-1"};
  EXPECT_TRUE(viewer_has_filters(audit));
  EXPECT_EQ(viewer_spec_cleared(audit), day);
  EXPECT_EQ(viewer_filter_value(audit, ViewerFilter::kAction), "fs-write");
  EXPECT_EQ(viewer_filter_value(audit, ViewerFilter::kSession), "s-1");
  EXPECT_EQ(viewer_filter_value(audit, ViewerFilter::kLevel), std::nullopt);
  EXPECT_TRUE(viewer_has_filters(viewer::Audit{"2026-01-02", "", std::nullopt, "s-1"}));

  const ViewerSpec logs = viewer::Logs{"err", "error"};
  EXPECT_TRUE(viewer_has_filters(logs));
  EXPECT_TRUE(viewer_has_filters(viewer::Logs{"", "warn"}));
  EXPECT_TRUE(viewer_has_filters(viewer::Logs{"x", std::nullopt}));
  EXPECT_FALSE(viewer_has_filters(viewer::Logs{}));
  EXPECT_EQ(viewer_spec_cleared(logs), ViewerSpec(viewer::Logs{}));
  EXPECT_EQ(viewer_filter_value(logs, ViewerFilter::kLevel), "error");
  EXPECT_EQ(viewer_filter_value(logs, ViewerFilter::kAction), std::nullopt);
  EXPECT_EQ(viewer_filter_value(viewer::Logs{}, ViewerFilter::kLevel), std::nullopt);
}

TEST(ManagerActions, PermissionChangesAreOneMember) {
  EXPECT_EQ(permission_changes_json({"canCreate", true}), nlohmann::json({{"canCreate", true}}));
  EXPECT_EQ(permission_changes_json({"allowedRoots", PermissionChanges::List{}}),
            nlohmann::json({{"allowedRoots", nullptr}}));
  EXPECT_EQ(permission_changes_json(
                {"allowedRoots", PermissionChanges::List{std::vector<std::string>{}}}),
            nlohmann::json::parse(R"({"allowedRoots":[]})"));
  EXPECT_EQ(permission_changes_json(
                {"allowedSessions", PermissionChanges::List{std::vector<std::string>{"a", "b"}}}),
            nlohmann::json::parse(R"({"allowedSessions":["a","b"]})"));
}

}  // namespace
}  // namespace quarlo::cli::tui
