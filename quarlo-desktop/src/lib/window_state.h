// The window's geometry and state across runs: `.window-state.json` in the
// desktop's configuration folder holds its size, position, maximised, full
// screen, visible and decorated states.
//
// The file is written whole through the store-file rule (0600, renamed into
// place); a file that is there but cannot be read as a window state gives
// the defaults, and is copied aside (`.window-state.json.damaged-<seconds>`)
// when it is next replaced. Called from the shell's main thread.
#pragma once

#include <optional>
#include <string>

#include "lib/result.h"

namespace quarlo::desktop {

struct WindowState {
  int width = 0;
  int height = 0;
  std::optional<int> x;  // only where the display reports positions (X11)
  std::optional<int> y;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool decorated = true;
};

// Why the text is no window state, or nothing when it is one.
std::optional<std::string> window_state_problem(const std::string& text);

std::string window_state_json(const WindowState& s);

// The saved state; nothing when there is no file or it is damaged (one log
// line says so).
std::optional<WindowState> load_window_state(const std::string& path);

// Writes the state, creating the folder (0700) when missing.
Status save_window_state(const std::string& path, const WindowState& s);

}  // namespace quarlo::desktop
