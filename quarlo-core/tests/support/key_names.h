// Key presses as readable names ("Up", "Ctrl+c", "F5", "é"), for the
// decoder's tests and the probe program that shows what it read.
#pragma once

#include <string>

#include "tui/term/keys.h"

namespace quarlo::test {

std::string key_name(const cli::tui::KeyEvent& key);

}  // namespace quarlo::test
