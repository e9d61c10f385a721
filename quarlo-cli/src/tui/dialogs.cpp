#include "tui/dialogs.h"

namespace quarlo::cli::tui {

// UNFINISHED: the dialogs, the pairing panel and the output log are drawn
// by the overlay drawing still to come; until then an open overlay leaves
// the main screen as it is.
void draw_overlay(Buffer&, const App&, const Overlay&, const Rect&, const Rect&, MonoTime) {}

}  // namespace quarlo::cli::tui
