// What the manager draws over its main screen: the key legend, questions,
// text inputs, the device dialogs, the pairing panel and the output log.
//
// Drawing only, on the loop thread.
#pragma once

#include "lib/clock.h"
#include "tui/app.h"
#include "tui/term/surface.h"

namespace quarlo::cli::tui {

// Draws the open overlay over the screen: the pairing panel over the whole
// area, every other overlay over the content area only, so the header and
// the help bar stay in view. `now` runs spinners and countdowns.
void draw_overlay(Buffer& frame, const App& app, const Overlay& overlay, const Rect& whole,
                  const Rect& content, MonoTime now);

}  // namespace quarlo::cli::tui
