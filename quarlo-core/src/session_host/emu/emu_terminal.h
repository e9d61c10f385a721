// The terminal state machine: two screens, the cursor, the pen, the modes and
// the parser, driven by the bytes a program writes to its pseudo-terminal.
//
// It knows nothing of sockets, clients or JSON. The history layer above it
// sees every operation through the `after` callback of feed() and the rare
// TerminalHooks, and reads cells through screen().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "session_host/emu/emu_cell.h"
#include "session_host/emu/emu_events.h"
#include "session_host/emu/emu_parser.h"
#include "session_host/emu/emu_screen.h"

namespace quarlo::emu {

// The current graphic rendition, copied into every printed cell.
struct Pen {
  Color fg = Color::default_fg();
  Color bg = Color::default_bg();
  std::uint16_t attrs = 0;  // flag::kAttributes bits
  bool has_underline_color = false;
  Color underline_color;
  std::shared_ptr<const Hyperlink> link;

  bool needs_extra() const { return has_underline_color || link; }
};

enum class Charset : std::uint8_t { Ascii, DecGraphics };

struct Modes {
  bool insert = false;           // ANSI 4
  bool newline = false;          // ANSI 20: LF also returns the carriage
  bool app_cursor = false;       // DEC 1
  bool origin = false;           // DEC 6
  bool autowrap = true;          // DEC 7
  bool cursor_visible = true;    // DEC 25
  bool mouse_click = false;      // DEC 1000
  bool mouse_drag = false;       // DEC 1002
  bool mouse_motion = false;     // DEC 1003
  bool focus = false;            // DEC 1004
  bool mouse_utf8 = false;       // DEC 1005
  bool mouse_sgr = false;        // DEC 1006
  bool alt_scroll = true;        // DEC 1007
  bool alt_screen = false;       // DEC 1049, the only alternate-screen mode
  bool bracketed_paste = false;  // DEC 2004
  bool app_keypad = false;       // DECKPAM / DECKPNM
};

struct CursorPos {
  std::uint16_t x = 0;  // column
  std::uint16_t y = 0;  // screen row
};

// Told just before the three operations that change what the history layer
// holds. Rare, so a virtual call is fine.
class TerminalHooks {
 public:
  virtual ~TerminalHooks() = default;
  // DEC private mode 1049 set while the main screen is active.
  virtual void before_alt_screen() {}
  // Erase saved lines (ED 3) while the main screen is active.
  virtual void before_erase_saved_lines() {}
  // Full reset (RIS).
  virtual void before_full_reset() {}
};

class Terminal {
 public:
  // Sizes are clamped to 1..kMaxDimension: a screen is rows x cols cells and
  // an absurd size must not exhaust memory.
  static constexpr std::uint16_t kMaxDimension = 1000;
  static constexpr std::size_t kDefaultScrollback = 2000;
  // Saved titles (CSI 22 t) kept at most, and the longest title.
  static constexpr std::size_t kMaxTitleStack = 10;
  static constexpr std::size_t kMaxTitleBytes = 4096;
  // Depth of the keyboard-protocol stack per screen.
  static constexpr std::size_t kMaxKeyboardStack = 16;

  Terminal(std::uint16_t cols, std::uint16_t rows,
           std::shared_ptr<EmulatorEvents> events = std::make_shared<EmulatorEvents>());
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Interprets program output. `after()` runs after every operation: each C0
  // control, escape sequence, control sequence and OSC, each non-ASCII
  // character, and each run of plain ASCII text written into one row (such a
  // run cannot scroll, so nothing it does is seen earlier).
  template <class After>
  void feed(std::string_view bytes, After&& after);
  void feed(std::string_view bytes) {
    feed(bytes, [] {});
  }

  const Parser& parser() const { return parser_; }
  void set_hooks(TerminalHooks* hooks) { hooks_ = hooks; }
  const std::shared_ptr<EmulatorEvents>& events() const { return events_; }

  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  Screen& screen() { return modes_.alt_screen ? alt_ : main_; }
  const Screen& screen() const { return modes_.alt_screen ? alt_ : main_; }
  Screen& main_screen() { return main_; }
  const Screen& main_screen() const { return main_; }
  const Screen& alt_screen() const { return alt_; }
  Screen& alt_screen() { return alt_; }

  CursorPos cursor() const { return {cur_.x, cur_.y}; }
  bool cursor_pending_wrap() const { return cur_.pending_wrap; }
  const Modes& modes() const { return modes_; }
  const Pen& pen() const { return pen_; }
  std::size_t scroll_top() const { return top_; }
  std::size_t scroll_bottom() const { return bottom_; }
  bool tab_stop(std::size_t col) const { return col < tabs_.size() && tabs_[col]; }

  const std::string& title() const { return title_; }
  int cursor_style() const { return cursor_style_; }
  std::uint32_t keyboard_flags() const;
  int modify_other_keys() const { return modify_other_keys_; }

  // Resizes both screens; the main screen's lines are reflowed when the
  // width changes, the alternate screen's are cut or padded. The cursor
  // stays inside the screen.
  void resize(std::uint16_t cols, std::uint16_t rows);

 private:
  template <class After>
  struct Dispatch;

  struct SavedCursor {
    bool valid = false;
    std::uint16_t x = 0, y = 0;
    bool pending_wrap = false;
    Pen pen;
    bool origin = false;
    std::array<Charset, 4> charsets{};
    int gl = 0;
  };
  struct Cursor {
    std::uint16_t x = 0, y = 0;
    bool pending_wrap = false;
  };

  // Text.
  void print(char32_t cp);
  std::size_t print_ascii(const char* p, std::size_t n);
  void put_char(char32_t cp, int width);
  void attach_zero_width(char32_t cp);
  void repeat_last(std::size_t n);

  // Dispatch of decoded actions.
  void execute(std::uint8_t c);
  void esc_dispatch(const EscSeq& e);
  void csi_dispatch(const CsiSeq& s);
  void osc_dispatch(std::string_view payload);

  // Cursor and lines.
  void line_feed();
  void reverse_index();
  void wrap_to_next_line();
  void move_to(long x, long y);  // absolute screen position, clamped
  void move_to_origin(long x, long y);  // CUP: relative to the origin
  void cursor_up(std::size_t n);
  void cursor_down(std::size_t n);
  void tab_forward(std::size_t n);
  void tab_backward(std::size_t n);
  void save_cursor();
  void restore_cursor();
  void set_scroll_region(std::size_t top1, std::size_t bottom1);

  // Editing.
  Cell blank() const {
    Cell c;
    c.bg = pen_.bg;
    return c;
  }
  void split_wide_at(Row& row, std::size_t col);  // before overwriting col
  void erase_cells(std::size_t y, std::size_t from, std::size_t to);
  void erase_in_display(int mode);
  void erase_in_line(int mode);
  // Moves cells from x right by n (blanks come in, the end falls off).
  void shift_right(Row& row, std::size_t x, std::size_t n);
  // Clears wrap flags that moved off the last cell and puts the row's back.
  void keep_wrap_at_end(Row& row, std::size_t from, bool wrapped);
  void insert_chars(std::size_t n);
  void delete_chars(std::size_t n);
  void insert_lines(std::size_t n);
  void delete_lines(std::size_t n);
  void screen_alignment();

  // Attributes and modes.
  void select_graphic_rendition(const CsiSeq& s);
  void set_mode(const CsiSeq& s, bool on);
  void set_dec_mode(std::uint16_t mode, bool on);
  void enter_alt_screen();
  void leave_alt_screen();
  void report_mode(const CsiSeq& s);
  void window_op(const CsiSeq& s);
  void keyboard_op(const CsiSeq& s);
  void reply(std::string_view bytes) { events_->add_reply(bytes); }
  void full_reset();

  // OSC.
  void set_title(std::string_view t);
  void hyperlink(std::string_view params, std::string_view uri);
  void clipboard(std::string_view payload);
  void colour_op(int code, std::string_view rest);

  std::uint16_t cols_;
  std::uint16_t rows_;
  Screen main_;
  Screen alt_;
  std::shared_ptr<EmulatorEvents> events_;
  TerminalHooks* hooks_ = nullptr;
  Parser parser_;

  Cursor cur_;
  Pen pen_;
  Modes modes_;
  std::size_t top_ = 0, bottom_ = 0;  // scrolling region, inclusive
  std::vector<std::uint8_t> tabs_;
  std::array<Charset, 4> charsets_{};
  int gl_ = 0;  // charset invoked into GL: G0 (SI) or G1 (SO)
  char32_t last_char_ = 0;  // for REP; 0 after any other operation
  SavedCursor saved_[2];    // main, alternate

  std::string title_;
  std::vector<std::string> title_stack_;
  int cursor_style_ = 0;
  int modify_other_keys_ = 0;
  std::vector<std::uint32_t> keyboard_stack_[2];  // per screen, top at the back
  std::uint32_t keyboard_flags_[2] = {0, 0};
  // Palette and dynamic colours set by the program (OSC 4, 10, 11, 12).
  std::array<std::uint32_t, 256> palette_{};
  std::array<bool, 256> palette_set_{};
  std::array<std::uint32_t, 3> dynamic_{};
  std::array<bool, 3> dynamic_set_{};
};

template <class After>
struct Terminal::Dispatch {
  Terminal& t;
  After& after;
  void print_ascii(const char* p, std::size_t n) {
    while (n) {
      std::size_t k = t.print_ascii(p, n);
      after();
      p += k;
      n -= k;
    }
  }
  void print(char32_t cp) {
    t.print(cp);
    after();
  }
  void execute(std::uint8_t c) {
    t.execute(c);
    after();
  }
  void esc(const EscSeq& e) {
    t.esc_dispatch(e);
    after();
  }
  void csi(const CsiSeq& s) {
    t.csi_dispatch(s);
    after();
  }
  void osc(std::string_view payload) {
    t.osc_dispatch(payload);
    after();
  }
};

template <class After>
void Terminal::feed(std::string_view bytes, After&& after) {
  Dispatch<std::remove_reference_t<After>> d{*this, after};
  parser_.feed(bytes, d);
}

}  // namespace quarlo::emu
