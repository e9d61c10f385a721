// The main screen's keys on the manager's state, read back from drawn
// frames where the screen is what a person sees: groups, selection, the
// list filter and the ways to quit.
#include <gtest/gtest.h>

#include "tui/keys.h"
#include "support/manager_frames.h"
#include "support/manager_keys.h"

namespace quarlo::cli::tui {
namespace {

using namespace std::chrono_literals;

const MonoTime kT0 = MonoTime{} + 1000s;

using test::chr;
using test::key;

std::optional<ManagerAction> press(App& app, const KeyEvent& k) {
  return app_handle_key(app, k, kT0);
}

bool quits(const std::optional<ManagerAction>& a) {
  return a && std::holds_alternative<action::Quit>(*a);
}

TEST(ManagerKeys, GroupKeysMoveTheFocusAndWrap) {
  const std::size_t n = group_order().size();
  struct Case {
    KeyEvent k;
    bool forward;
  };
  const Case cases[] = {{key(Key::kTab), true},     {key(Key::kRight), true}, {chr(U'l'), true},
                        {key(Key::kBackTab), false}, {key(Key::kLeft), false}, {chr(U'h'), false}};
  for (const auto& c : cases) {
    App app = new_app(test::manager_snapshot_stopped());
    std::vector<std::size_t> seen;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_FALSE(press(app, c.k));
      seen.push_back(app.focus);
      // The side menu and the box title follow the focus.
      const GroupKind kind = group_at(app.focus);
      const std::string title(group_title(kind));
      // The phones' box is named for what it lists.
      const std::string box = kind == GroupKind::kAccess ? "Devices (0)" : title;
      const auto frame = test::draw_manager(app, 100, 30);
      EXPECT_TRUE(test::frame_has(frame, "› " + title)) << title;
      EXPECT_TRUE(test::frame_has(frame, "╭ " + box + " ")) << title;
    }
    // Once round, from either end across the other.
    EXPECT_EQ(seen.back(), 0u);
    EXPECT_EQ(seen.front(), c.forward ? 1u : n - 1);
  }
}

TEST(ManagerKeys, SelectionStopsAtBothEnds) {
  App app = new_app(test::manager_snapshot_stopped());
  for (const auto& up : {key(Key::kUp), chr(U'k')}) {
    EXPECT_FALSE(press(app, up));
    EXPECT_EQ(app.selection, 0u);
  }
  std::size_t last = 0;
  for (int i = 0; i < 40; ++i) {
    last = app.selection;
    (void)press(app, i % 2 ? key(Key::kDown) : chr(U'j'));
  }
  ASSERT_GT(last, 0u);
  EXPECT_EQ(app.selection, last);
  (void)press(app, chr(U'k'));
  EXPECT_EQ(app.selection, last - 1);
  for (std::size_t i = 0; i <= last; ++i) (void)press(app, key(Key::kUp));
  EXPECT_EQ(app.selection, 0u);
}

TEST(ManagerKeys, FilterInAccessTypedKeptAndCleared) {
  App app = new_app(test::manager_snapshot_running());
  app.focus = test::focus_of(GroupKind::kAccess);
  for (auto k : {chr(U'/'), chr(U'z'), chr(U'z')}) EXPECT_FALSE(press(app, k));
  auto frame = test::draw_manager(app, 100, 30);
  EXPECT_TRUE(test::frame_has(frame, " Filter › zz▏"));
  EXPECT_TRUE(test::frame_has(frame, "Devices (0) · filter: zz"));
  // Letters while typing are text, not keys: `q` does not quit.
  EXPECT_FALSE(press(app, chr(U'q')));
  (void)press(app, key(Key::kBackspace));
  EXPECT_EQ(app.filter, "zz");

  EXPECT_FALSE(press(app, key(Key::kEnter)));
  EXPECT_FALSE(app.filter_editing);
  EXPECT_EQ(app.filter, "zz");
  frame = test::draw_manager(app, 100, 30);
  EXPECT_FALSE(test::frame_has(frame, "Filter ›"));
  EXPECT_TRUE(test::frame_has(frame, "Devices (0) · filter: zz"));

  // Esc clears, then quits.
  EXPECT_FALSE(press(app, key(Key::kEsc)));
  EXPECT_EQ(app.filter, "");
  EXPECT_FALSE(test::frame_has(test::draw_manager(app, 100, 30), "filter:"));
  EXPECT_TRUE(quits(press(app, key(Key::kEsc))));

  // Esc while typing empties the filter and ends the editing.
  App typing = new_app(test::manager_snapshot_running());
  typing.focus = test::focus_of(GroupKind::kSessions);
  for (auto k : {chr(U'/'), chr(U'a'), key(Key::kEsc)}) EXPECT_FALSE(press(typing, k));
  EXPECT_EQ(typing.filter, "");
  EXPECT_FALSE(typing.filter_editing);
}

TEST(ManagerKeys, SlashInAMenuGroupStartsNoFilter) {
  App app = new_app(test::manager_snapshot_running());
  ASSERT_EQ(group_at(app.focus), GroupKind::kDashboard);
  EXPECT_FALSE(press(app, chr(U'/')));
  EXPECT_FALSE(app.filter_editing);
  EXPECT_FALSE(test::frame_has(test::draw_manager(app, 100, 30), "Filter ›"));
}

TEST(ManagerKeys, FilterTakesSixtyFourPrintableCharacters) {
  App app = new_app(test::manager_snapshot_running());
  app.focus = test::focus_of(GroupKind::kAccess);
  (void)press(app, chr(U'/'));
  for (int i = 0; i < 63; ++i) (void)press(app, chr(U'a'));
  (void)press(app, chr(U'é'));
  EXPECT_EQ(app.filter, std::string(63, 'a') + "é");
  (void)press(app, chr(U'b'));
  EXPECT_EQ(app.filter, std::string(63, 'a') + "é");
  app.filter.clear();
  // Control characters, C1 characters, a Ctrl-V and an Alt letter.
  for (const auto& k : {chr(U'v', modifier::kCtrl), chr(U'x', modifier::kAlt), chr(0x7f),
                        chr(0x85), chr(0x1b), key(Key::kTab), key(Key::kUp)})
    (void)press(app, k);
  EXPECT_EQ(app.filter, "");
  EXPECT_TRUE(app.filter_editing);
  // Backspace removes a whole character.
  for (auto c : {U'x', U'€'}) (void)press(app, chr(c));
  (void)press(app, key(Key::kBackspace));
  EXPECT_EQ(app.filter, "x");
}

TEST(ManagerKeys, CtrlCQuitsFromEverywhere) {
  const KeyEvent ctrl_c = chr(U'c', modifier::kCtrl);
  App plain = new_app(test::manager_snapshot_stopped());
  EXPECT_TRUE(quits(press(plain, ctrl_c)));

  App typing = new_app(test::manager_snapshot_running());
  typing.focus = test::focus_of(GroupKind::kAccess);
  (void)press(typing, chr(U'/'));
  EXPECT_TRUE(quits(press(typing, ctrl_c)));
  EXPECT_TRUE(quits(press(typing, chr(U'q'))) == false);

  App help = new_app(test::manager_snapshot_stopped());
  EXPECT_FALSE(press(help, chr(U'?')));
  ASSERT_TRUE(help.overlay && std::holds_alternative<overlay::Help>(*help.overlay));
  EXPECT_TRUE(quits(press(help, ctrl_c)));
}

TEST(ManagerKeys, ActionKeysAndWhatIsIgnored) {
  App app = new_app(test::manager_snapshot_stopped());
  auto is = [](const std::optional<ManagerAction>& a, auto tag) {
    return a && std::holds_alternative<decltype(tag)>(*a);
  };
  EXPECT_TRUE(is(press(app, KeyEvent{.key = Key::kF, .f = 5}), action::Refresh{}));
  EXPECT_TRUE(is(press(app, chr(U'R', modifier::kShift)), action::Refresh{}));
  EXPECT_FALSE(press(app, chr(U'r')));  // case counts
  EXPECT_TRUE(is(press(app, chr(U'p')), action::Pair{}));
  EXPECT_TRUE(quits(press(app, chr(U'q'))));
  // A release or a repeat does nothing.
  EXPECT_FALSE(press(app, KeyEvent{.ch = U'q', .kind = KeyKind::kRelease}));
  EXPECT_FALSE(press(app, KeyEvent{.ch = U'q', .kind = KeyKind::kRepeat}));
  KeyEvent tab_up = key(Key::kTab);
  tab_up.kind = KeyKind::kRelease;
  EXPECT_FALSE(press(app, tab_up));
  EXPECT_EQ(app.focus, 0u);
  // The key legend opens and any key closes it.
  (void)press(app, chr(U'?'));
  ASSERT_TRUE(app.overlay);
  EXPECT_FALSE(press(app, chr(U'q')));
  EXPECT_FALSE(app.overlay);
}

}  // namespace
}  // namespace quarlo::cli::tui
