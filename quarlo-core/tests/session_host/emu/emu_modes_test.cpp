// The terminal state machine: modes, reports, OSC strings, the alternate
// screen, full reset, the history hooks and resize with reflow.
#include <gtest/gtest.h>

#include "session_host/emu/emu_terminal.h"
#include "support/emu_dump.h"

namespace quarlo {
namespace {

using emu::Terminal;
namespace flag = emu::flag;
using test::screen_text;
using test::scrollback_text;

std::string row(const Terminal& t, long y) { return test::row_text(t.screen().line(y)); }

TEST(EmuModes, TableOfModeBits) {
  struct Case {
    const char* seq;
    bool emu::Modes::*bit;
    bool expected;
  } cases[] = {
      {"", &emu::Modes::cursor_visible, true},
      {"", &emu::Modes::alt_scroll, true},
      {"", &emu::Modes::app_cursor, false},
      {"\x1b[?1h", &emu::Modes::app_cursor, true},
      {"\x1b[?1h\x1b[?1l", &emu::Modes::app_cursor, false},
      {"\x1b=", &emu::Modes::app_keypad, true},
      {"\x1b=\x1b>", &emu::Modes::app_keypad, false},
      {"\x1b[?2004h", &emu::Modes::bracketed_paste, true},
      {"\x1b[?25l", &emu::Modes::cursor_visible, false},
      {"\x1b[?1004h", &emu::Modes::focus, true},
      {"\x1b[?1000h", &emu::Modes::mouse_click, true},
      {"\x1b[?1000h\x1b[?1002h", &emu::Modes::mouse_click, false},
      {"\x1b[?1000h\x1b[?1002h", &emu::Modes::mouse_drag, true},
      {"\x1b[?1002h\x1b[?1003h", &emu::Modes::mouse_drag, false},
      {"\x1b[?1003h\x1b[?1000h", &emu::Modes::mouse_motion, false},
      {"\x1b[?1003h", &emu::Modes::mouse_motion, true},
      {"\x1b[?1000;1003h", &emu::Modes::mouse_motion, true},
      {"\x1b[?1000;1003h", &emu::Modes::mouse_click, false},
      {"\x1b[?1006h", &emu::Modes::mouse_sgr, true},
      {"\x1b[?1006h\x1b[?1005h", &emu::Modes::mouse_sgr, false},
      {"\x1b[?1006h\x1b[?1005h", &emu::Modes::mouse_utf8, true},
      {"\x1b[?1005h\x1b[?1006h", &emu::Modes::mouse_utf8, false},
      {"\x1b[?1007l", &emu::Modes::alt_scroll, false},
      {"\x1b[?1049h", &emu::Modes::alt_screen, true},
      {"\x1b[?1049h\x1b[?1049l", &emu::Modes::alt_screen, false},
      {"\x1b[?47h", &emu::Modes::alt_screen, false},
      {"\x1b[?1047h", &emu::Modes::alt_screen, false},
      {"\x1b[4h", &emu::Modes::insert, true},
      {"\x1b[20h", &emu::Modes::newline, true},
      {"\x1b[?4h", &emu::Modes::insert, false},  // DEC 4 is not ANSI 4
      {"\x1b[?6h", &emu::Modes::origin, true},
      {"\x1b[?7l", &emu::Modes::autowrap, false},
      {"\x1b[?2004h\x1b" "c", &emu::Modes::bracketed_paste, false},
      {"\x1b[?25l\x1b" "c", &emu::Modes::cursor_visible, true},
  };
  for (const auto& c : cases) {
    Terminal t(20, 5);
    t.feed(c.seq);
    EXPECT_EQ(t.modes().*c.bit, c.expected) << testing::PrintToString(std::string(c.seq));
  }
  // 47 and 1047 change nothing at all.
  Terminal a(20, 5), b(20, 5);
  a.feed("text\x1b[?47htext\x1b[?1047l\x1b[?1047h");
  b.feed("texttext");
  EXPECT_EQ(test::full_dump(a), test::full_dump(b));
}

TEST(EmuReports, OnlyTheListedReportsAreAnswered) {
  struct Case {
    const char* seq;
    const char* reply;
  } cases[] = {
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[3;7H\x1b[6n", "\x1b[3;7R"},
      {"\x1b[4;9r\x1b[?6h\x1b[2;3H\x1b[6n", "\x1b[2;3R"},  // relative to the origin
      {"\x1b[c", "\x1b[?62;22c"},
      {"\x1b[0c", "\x1b[?62;22c"},
      {"\x1b[>c", "\x1b[>1;10;0c"},
      {"\x1b[?2004h\x1b[?2004$p", "\x1b[?2004;1$y"},
      {"\x1b[?1000$p", "\x1b[?1000;2$y"},
      {"\x1b[?1047$p", "\x1b[?1047;0$y"},
      {"\x1b[?9999$p", "\x1b[?9999;0$y"},
      {"\x1b[4h\x1b[4$p", "\x1b[4;1$y"},
      {"\x1b[20$p", "\x1b[20;2$y"},
      {"\x1b[12$p", "\x1b[12;0$y"},
      {"\x1b[18t", "\x1b[8;6;30t"},
      {"\x1b[?u", "\x1b[?0u"},
      {"\x1b[>5u\x1b[?u", "\x1b[?5u"},
      {"\x1b[>5u\x1b[=2;2u\x1b[?u", "\x1b[?7u"},
      {"\x1b[>5u\x1b[=1;3u\x1b[?u", "\x1b[?4u"},
      {"\x1b[>5u\x1b[>1u\x1b[<u\x1b[?u", "\x1b[?5u"},
      {"\x1b[>5u\x1b[<9u\x1b[?u", "\x1b[?0u"},
      {"\x1b[=3u\x1b[?1049h\x1b[?u", "\x1b[?0u"},  // each screen has its own flags
      // Not answered: pixel size, colour and font queries, clipboard
      // queries; titles, bell and cursor shapes make no event.
      {"\x1b[14t", ""},
      {"\x1b]4;1;?\x07", ""},
      {"\x1b]10;?\x07\x1b]11;?\x1b\\\x1b]12;?\x07", ""},
      {"\x1b]50;?\x07", ""},
      {"\x1b]52;c;?\x07", ""},
      {"\x1b]0;title\x07\x1b]2;t\x07\x1b[22t\x1b[23t\x07", ""},
      {"\x1b[5 q\x1b]50;CursorShape=1\x07", ""},
      {"\x1b[?6n\x1b[=c\x1bZ\x1bP$qm\x1b\\", ""},
  };
  for (const auto& c : cases) {
    Terminal t(30, 6);
    t.feed(c.seq);
    EXPECT_EQ(t.events()->take_reply_bytes(), c.reply) << testing::PrintToString(std::string(c.seq));
    EXPECT_TRUE(t.events()->take_clipboard_texts().empty());
  }
}

TEST(EmuReports, ModifyOtherKeysAndCursorStyleAreKept) {
  Terminal t(10, 2);
  t.feed("\x1b[>4;2m");
  EXPECT_EQ(t.modify_other_keys(), 2);
  EXPECT_EQ(t.pen().attrs, 0);  // not an SGR
  t.feed("\x1b[>4m");
  EXPECT_EQ(t.modify_other_keys(), 0);
  t.feed("\x1b[5 q");
  EXPECT_EQ(t.cursor_style(), 5);
  t.feed("\x1b]50;CursorShape=2\x07");
  EXPECT_EQ(t.cursor_style(), 4);
  t.feed("\x1b]2;first\x07\x1b[22t\x1b]2;second\x07");
  EXPECT_EQ(t.title(), "second");
  t.feed("\x1b[23t");
  EXPECT_EQ(t.title(), "first");
}

TEST(EmuOsc, ClipboardStoresAreCollectedInOrder) {
  Terminal t(10, 2);
  t.feed("\x1b]52;c;aGVsbG8=\x07");                // "hello"
  t.feed("\x1b]52;p;d29ybGQ\x1b\\");               // "world", padding left out
  t.feed("\x1b]52;;4pyTIG9r\x07");                 // "✓ ok"
  t.feed("\x1b]52;c;!!notbase64\x07\x1b]52;c;\x07\x1b]52;c\x07");
  t.feed("\x1b]52;c;bGl");                         // cut between chunks
  t.feed("uZQ==\x07");
  auto texts = t.events()->take_clipboard_texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "hello");
  EXPECT_EQ(texts[1], "world");
  EXPECT_EQ(texts[2], "\xe2\x9c\x93 ok");
  EXPECT_EQ(texts[3], "line");
  EXPECT_TRUE(t.events()->take_clipboard_texts().empty());
  EXPECT_EQ(t.events()->take_reply_bytes(), "");
}

TEST(EmuOsc, HyperlinksMarkTheCellsBetweenOpenAndClose) {
  Terminal t(20, 2);
  t.feed("a\x1b]8;id=7;http://example.test/x\x1b\\lk\x1b]8;;\x1b\\b");
  const emu::Row& r = t.screen().row(0);
  EXPECT_EQ(r.extra(0), nullptr);
  ASSERT_NE(r.extra(1), nullptr);
  ASSERT_TRUE(r.extra(1)->link);
  EXPECT_EQ(r.extra(1)->link->uri, "http://example.test/x");
  EXPECT_EQ(r.extra(1)->link->id, "7");
  ASSERT_NE(r.extra(2), nullptr);
  EXPECT_EQ(r.extra(2)->link, r.extra(1)->link);
  EXPECT_EQ(r.extra(3), nullptr);
  EXPECT_FALSE(emu::is_blank(r.cells[1]));
}

struct RecordingHooks : emu::TerminalHooks {
  Terminal* t = nullptr;
  std::vector<std::string> calls;
  void before_alt_screen() override {
    calls.push_back("alt sb=" + std::to_string(t->screen().scrollback()) + " alt=" +
                    std::to_string(t->modes().alt_screen));
  }
  void before_erase_saved_lines() override {
    calls.push_back("ed3 sb=" + std::to_string(t->screen().scrollback()));
  }
  void before_full_reset() override {
    calls.push_back("ris sb=" + std::to_string(t->main_screen().scrollback()));
  }
};

TEST(EmuAltScreen, SwitchesSavesTheCursorAndKeepsNoScrollback) {
  Terminal t(10, 3);
  RecordingHooks hooks;
  hooks.t = &t;
  t.set_hooks(&hooks);
  t.feed("m1\r\nm2\r\nm3\r\nm4");  // one line in the main scrollback
  t.feed("\x1b[?1049h");
  EXPECT_TRUE(t.modes().alt_screen);
  EXPECT_EQ(screen_text(t), "\n\n\n");
  EXPECT_EQ(t.cursor().x, 2);  // the cursor does not move
  EXPECT_EQ(t.cursor().y, 2);
  t.feed("\x1b[Ha1\r\na2\r\na3\r\na4\r\na5");
  EXPECT_EQ(t.screen().scrollback(), 0u);  // lines off the alternate screen are lost
  EXPECT_EQ(screen_text(t), "a3\na4\na5\n");
  t.feed("\x1b[?1049h");  // already there: nothing
  EXPECT_EQ(screen_text(t), "a3\na4\na5\n");
  t.feed("\x1b[3J\x1b[?1049l");
  EXPECT_FALSE(t.modes().alt_screen);
  EXPECT_EQ(screen_text(t), "m2\nm3\nm4\n");
  EXPECT_EQ(scrollback_text(t), "m1\n");
  EXPECT_EQ(t.cursor().x, 2);
  EXPECT_EQ(t.cursor().y, 2);
  t.feed("\x1b[3J\x1b" "c");
  // Hooks: 1049 once (from the main screen, before the switch), ED 3 only
  // on the main screen, before the scrollback is emptied, and RIS.
  ASSERT_EQ(hooks.calls.size(), 3u);
  EXPECT_EQ(hooks.calls[0], "alt sb=1 alt=0");
  EXPECT_EQ(hooks.calls[1], "ed3 sb=1");
  EXPECT_EQ(hooks.calls[2], "ris sb=0");
}

TEST(EmuReset, FullResetRestoresTheDefaults) {
  Terminal t(20, 4);
  t.feed("a\r\nb\r\nc\r\nd\r\ne\x1b[1;31m\x1b[2;3r\x1b[?1;1000;2004h\x1b=\x1b[3g\x1b(0\x1b]2;x\x07");
  t.feed("\x1b[>3u\x1b[?1049hALT");
  t.feed("\x1b" "c");
  Terminal fresh(20, 4);
  EXPECT_EQ(test::full_dump(t), test::full_dump(fresh));
}

TEST(EmuResize, NarrowingReflowsAndWideningRestores) {
  Terminal t(20, 5);
  t.feed("short\r\n");
  t.feed("0123456789abcdefghijKLMNO\r\n");  // wraps at 20
  t.feed("\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87 wide\r\n");
  t.feed("$ ");
  const std::string before_screen = screen_text(t);
  const std::string before_sb = scrollback_text(t);
  ASSERT_EQ(before_screen, "short\n0123456789abcdefghij\nKLMNO\n\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87 wide\n$\n");

  t.resize(7, 5);
  EXPECT_EQ(t.cols(), 7);
  // The screen shows the last five rows; the rest went to the scrollback.
  EXPECT_EQ(scrollback_text(t) + screen_text(t),
            "short\n0123456\n789abcd\nefghijK\nLMNO\n\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\n"
            "\xe6\x96\x87 wide\n$\n");
  EXPECT_EQ(row(t, 4), "$");
  EXPECT_EQ(t.cursor().x, 2);
  EXPECT_EQ(t.cursor().y, 4);
  // A wide character that does not fit leaves a leading spacer.
  Terminal w(5, 3);
  w.feed("ab\xe4\xb8\xad" "cd");
  w.resize(3, 3);
  EXPECT_TRUE(w.screen().line(-1).cells[2].has(flag::kLeadingWideSpacer) ||
              w.screen().row(0).cells[2].has(flag::kLeadingWideSpacer));

  t.resize(20, 5);
  EXPECT_EQ(screen_text(t), before_screen);
  EXPECT_EQ(scrollback_text(t), before_sb);
  EXPECT_EQ(t.cursor().x, 2);
  EXPECT_EQ(t.cursor().y, 4);
  // Typing goes on where it should.
  t.feed("ls");
  EXPECT_EQ(row(t, 4), "$ ls");
}

TEST(EmuResize, HeightOnlyResizeKeepsEveryLine) {
  Terminal t(10, 6);
  for (int i = 0; i < 9; ++i) t.feed("line" + std::to_string(i) + "\r\n");
  t.feed("x");
  const std::string all = scrollback_text(t) + screen_text(t);
  t.resize(10, 3);
  EXPECT_EQ(screen_text(t), "line7\nline8\nx\n");
  EXPECT_EQ(t.cursor().y, 2);
  EXPECT_EQ(scrollback_text(t) + screen_text(t), all);
  t.resize(10, 6);
  EXPECT_EQ(scrollback_text(t) + screen_text(t), all);
  EXPECT_EQ(t.cursor().y, 5);
  // Blank rows below the cursor are given up before any line.
  Terminal s(10, 6);
  s.feed("a\r\nb");
  s.resize(10, 2);
  EXPECT_EQ(screen_text(s), "a\nb\n");
  EXPECT_EQ(s.screen().scrollback(), 0u);
}

TEST(EmuResize, TheAlternateScreenIsCutNotReflowedAndTheCursorStaysInside) {
  Terminal t(10, 4);
  t.feed("main line that wraps\x1b[?1049h\x1b[4;7Halt\x1b[1;1H0123456789");
  t.resize(5, 3);
  EXPECT_TRUE(t.modes().alt_screen);
  EXPECT_EQ(t.screen().scrollback(), 0u);
  EXPECT_LT(t.cursor().x, 5);
  EXPECT_LT(t.cursor().y, 3);
  EXPECT_EQ(row(t, 0), "01234");
  t.feed("\x1b[?1049l");
  // The main screen was reflowed meanwhile.
  EXPECT_EQ(scrollback_text(t) + screen_text(t), "main\nline\nthat\nwraps\n\n\n");
  EXPECT_EQ(row(t, 0), "wraps");
  EXPECT_EQ(t.cursor().x, 4);  // back on the last character written
  EXPECT_EQ(t.cursor().y, 0);
  // Sizes are clamped to something sane.
  t.resize(0, 60000);
  EXPECT_EQ(t.cols(), 1);
  EXPECT_EQ(t.rows(), Terminal::kMaxDimension);
}

}  // namespace
}  // namespace quarlo
