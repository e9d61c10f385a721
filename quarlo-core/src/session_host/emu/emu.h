// The session host's terminal emulator: the state machine plus the history
// of lines that scrolled off the main screen, the repaint that rebuilds a
// client's terminal from scratch, history and screen reads, and the modes
// object.
//
// Lines that leave the top of the main screen stay in the state machine's
// scrollback (as cells) for the newest `grid_keep` of them; older ones are
// captured into the HistoryStore in their styled form, which costs a few
// dozen bytes a line instead of 16 bytes a cell. Every operation is followed
// by capture_step(), which is two comparisons when there is nothing to move.
//
// Not thread-safe: the host uses it under its one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session_host/emu/emu_events.h"
#include "session_host/emu/emu_history.h"
#include "session_host/emu/emu_terminal.h"

namespace quarlo::emu {

struct HistoryPage {
  std::uint64_t total = 0;  // history lines shown plus screen rows
  std::vector<std::string> lines;
};

struct TermCursor {
  std::uint16_t col = 0;
  std::uint16_t row = 0;
};

struct TermSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

class Emulator final : private TerminalHooks {
 public:
  // History lines kept, captured and in the grid together.
  static constexpr std::uint64_t kHistoryLimit = Terminal::kDefaultScrollback;
  // Scrollback lines the grid itself keeps at most before capture.
  static constexpr std::uint64_t kMaxGridKeep = 200;
  // Lines one history read returns at most.
  static constexpr std::uint32_t kMaxHistoryRead = 5000;
  // render_snapshot's history argument for "as many as fit".
  static constexpr std::uint64_t kAllHistory = std::numeric_limits<std::uint64_t>::max();

  Emulator(std::uint16_t cols, std::uint16_t rows);
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;
  ~Emulator() override;

  // Interprets a chunk of program output; a sequence or character cut at
  // its end completes with the next chunk.
  void feed(std::string_view bytes) {
    term_.feed(bytes, [this] { capture_step(); });
  }

  // How many bytes at the end of `fed` (the latest bytes fed, in order)
  // belong to a sequence or character the parser has not finished: 0 when
  // it is at rest, or when the unfinished part did not start within `fed`.
  std::size_t unfinished_tail(std::string_view fed) const;

  // Applies a new size (sizes are clamped to 1..Terminal::kMaxDimension).
  // history_position() is the same afterwards.
  void resize(std::uint16_t cols, std::uint16_t rows);

  // Moves scrollback lines beyond what the grid keeps into the store.
  void capture_step() {
    if (term_.screen().scrollback() > capture_keep_) [[unlikely]]
      capture_slow();
  }
  // Idle upkeep of the store's buffers.
  void compact_history() { history_store_.compact(); }

  // The bytes that rebuild a client's terminal: `history` lines of history
  // first (0 none, kAllHistory as many as the budget allows), then the
  // screen, modes and cursor. Falls back to fewer lines, no styling and a
  // cut screen to stay under kRepaintCap; empty only when nothing fits.
  std::string render_snapshot(std::uint64_t history, bool clear_scrollback) const;
  // One attempt of render_snapshot; nothing when it would exceed the cap.
  std::optional<std::string> render_repaint(std::uint64_t history, bool clear_scrollback,
                                            bool styled, bool truncate) const;

  // Lines [from, from + count) of the history shown followed by the screen
  // rows, as plain text; at most kMaxHistoryRead lines.
  HistoryPage read_history(std::uint64_t from, std::uint32_t count) const;
  // Every screen row as plain text, each followed by LF.
  std::string screen_text() const;
  // The ten mode keys as JSON booleans, in sorted key order.
  nlohmann::ordered_json modes_json() const;

  // The absolute number of the top screen row: every line that ever left
  // the top of the main screen. Never decreases.
  std::uint64_t history_position() const {
    return lines_out_ + (alt() ? 0 : term_.main_screen().scrollback());
  }
  // History lines a client can be shown.
  std::uint64_t history_available() const;
  // Raised whenever the history is thrown away (erase saved lines, reset).
  std::uint64_t history_epoch() const { return history_epoch_; }

  TermCursor cursor() const { return {term_.cursor().x, term_.cursor().y}; }
  TermSize size() const { return {term_.cols(), term_.rows()}; }
  const Modes& modes() const { return term_.modes(); }
  const std::shared_ptr<EmulatorEvents>& event_sink() const { return term_.events(); }

  const Terminal& terminal() const { return term_; }
  const HistoryStore& history_store() const { return history_store_; }
  std::uint64_t grid_keep() const { return grid_keep_; }

 private:
  bool alt() const { return term_.modes().alt_screen; }
  void capture_slow();
  void history_capture(std::size_t keep);
  void discard_history(bool count_scrollback);
  void reserve_rows(bool main, std::size_t lines, std::size_t width = 0);
  void update_capture_keep();

  // Combined history (stored lines, then the grid's scrollback), index i
  // from the oldest.
  std::size_t stored_and_scrollback() const;
  void styled_history_line(std::size_t i, std::string& out) const;

  void before_alt_screen() override;
  void before_erase_saved_lines() override;
  void before_full_reset() override;

  Terminal term_;
  HistoryStore history_store_;
  mutable std::string line_buffer_;
  std::uint64_t history_limit_ = kHistoryLimit;
  std::uint64_t grid_keep_;
  std::uint64_t capture_keep_;  // max(grid_keep, rows)
  std::uint64_t main_reserved_;
  std::uint64_t alt_reserved_;
  // Lines that left the grid's scrollback, captured or discarded. Kept
  // modulo 2^64: a reflow can make more scrollback than lines ever left,
  // and the wrap keeps history_position exact through it.
  std::uint64_t lines_out_ = 0;
  std::uint64_t history_epoch_ = 0;
};

}  // namespace quarlo::emu
