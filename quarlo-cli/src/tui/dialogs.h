// What the manager draws over its main screen: the key legend, questions,
// text inputs, the device dialogs, the filter lists of the log viewers, the
// output log of a child run and the pairing panel with its QR code.
//
// Drawing only, on the loop thread: a pure function of the App, the two
// areas and the time (only the spinner, the elapsed seconds and the code's
// remaining time read it); HOME is read through the environment overlay to
// show folders under it with "~". Every overlay but the pairing panel draws
// inside the content area, so the header and the help bar stay in view.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "tui/app.h"
#include "tui/term/surface.h"

namespace quarlo::cli::tui {

// The access levels in the order of AccessLevel::choice.
struct AccessLevelText {
  std::string_view name;
  std::string_view description;
};
inline constexpr std::array<AccessLevelText, 3> kAccessLevels = {{
    {"full", "Everything: start and close sessions, change files"},
    {"operate", "Type into sessions, but not start or close them"},
    {"view", "Watch only — can't type or change anything"},
}};

// Draws the open overlay: the pairing panel over the whole area, every
// other overlay over the content area. `now` runs the spinner and the
// countdown.
void draw_overlay(Buffer& frame, const App& app, const Overlay& overlay, const Rect& whole,
                  const Rect& content, MonoTime now);

// The module at column x, row y of a square matrix of `size` modules a
// side: light past its edge, so a half row below the last reads as light.
bool qr_module_at(std::size_t size, const std::vector<bool>& modules, std::size_t x, std::size_t y);

}  // namespace quarlo::cli::tui
