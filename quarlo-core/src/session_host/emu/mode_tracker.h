// Follows, in a raw stream of terminal output, the DEC private modes that
// change how a client terminal must be driven (cursor keys, mouse tracking,
// alternate screen, SGR mouse, alternate scroll, bracketed paste) and the
// full reset. It keeps no screen: the output hub feeds it the bytes that
// drop off its replay backlog, and re-establishes these modes for a viewer
// that attaches after bytes were dropped.
//
// One pass, constant memory: at most 16 parameters are collected.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarlo {

struct TerminalModeTracker {
  static constexpr int kSlots = 16;

  std::uint16_t param_slots[kSlots] = {};
  std::uint64_t param_index = 0;
  std::optional<std::uint16_t> mouse_mode;  // 9, 1000, 1002 or 1003
  std::optional<std::uint16_t> alt_screen;  // 47, 1047 or 1049
  bool cursor_keys = false;
  bool sgr_mouse = false;
  bool alt_scroll = true;
  bool bracketed_paste = false;
  // 0 ground, 1 escape, 2 control sequence, 3 private parameters, 4 skip.
  std::uint8_t parse_state = 0;
};

// Feeds one chunk. A sequence split over any number of chunks has exactly
// the effect it has in one.
void track_terminal_modes(TerminalModeTracker& tracker, std::string_view bytes);

}  // namespace quarlo
