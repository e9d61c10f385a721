// The program to start when this program runs itself again (the menu's
// actions, the full-screen view's child runs).
#pragma once

#include <string>

namespace quarlo::cli {

// This program's own executable; the bare name `quarlo`, looked up on PATH
// when started, when the own path cannot be had (its file was removed).
std::string self_program();

}  // namespace quarlo::cli
