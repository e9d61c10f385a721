// Key presses on the full-screen manager's state as tests make them: keys by
// code or character, a text typed character by character, and tables of
// cases that press keys on an App and compare the action, the overlay, the
// status line and the selection that result, with readable failures.
//
//   test::expect_key_cases({{"u clears lockouts", app, {test::chr(U'u')},
//                            cli::tui::action::ClearLockouts{}}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "tui/app.h"
#include "tui/term/keys.h"

namespace quarlo::test {

// When the keys are pressed.
MonoTime key_time();

// The focus index of a group.
std::size_t focus_of(cli::tui::GroupKind kind);

// The device the key tests act on: "Kitchen", with the catalogue's flags
// all off and no limits of its own.
extern const std::string kKitchenId;
cli::DeviceView kitchen(std::string role = "full", bool blocked = false);

cli::tui::KeyEvent key(cli::tui::Key code);
cli::tui::KeyEvent chr(char32_t c, std::uint8_t mods = 0);
// Each character of the UTF-8 text as one key press.
std::vector<cli::tui::KeyEvent> typed(std::string_view text);
// The keys one after the other, each a list of its own.
std::vector<cli::tui::KeyEvent> keys_of(std::initializer_list<std::vector<cli::tui::KeyEvent>> parts);

// Presses the keys in order through the loop's dispatch; the action the
// last one asked for.
std::optional<cli::tui::ManagerAction> press_all(cli::tui::App& app,
                                                 const std::vector<cli::tui::KeyEvent>& keys);

// For failure messages.
std::string action_text(const std::optional<cli::tui::ManagerAction>& action);
std::string overlay_text(const std::optional<cli::tui::Overlay>& overlay);

struct KeyCase {
  std::string name;
  cli::tui::App app;
  std::vector<cli::tui::KeyEvent> keys;
  std::optional<cli::tui::ManagerAction> action;  // what the last key asked for
  std::optional<cli::tui::Overlay> overlay;       // open afterwards
  // The failure status afterwards; none: no status line at all.
  std::optional<std::string> status = std::nullopt;
  std::optional<std::size_t> selection = std::nullopt;  // checked when set
};
// Each case on its own copy of its App.
void expect_key_cases(const std::vector<KeyCase>& cases);

}  // namespace quarlo::test
