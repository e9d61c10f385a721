// The input writer's rewriting of typed bytes: mouse-wheel reports adapted to
// the program's modes, and escape sequences cut by a frame held back.
#include "session_host/wheel.h"

#include <gtest/gtest.h>

namespace quarlo::session_host {
namespace {

const InputModes kSgr{true, true, false, false, false};
const InputModes kLegacy{true, false, false, false, false};
const InputModes kAltScroll{false, false, true, true, false};
const InputModes kAltScrollApp{false, false, true, true, true};
const InputModes kMainNoMouse{false, false, false, true, false};
const InputModes kAltNoScroll{false, false, true, false, false};

std::string esc(std::string_view s) { return "\x1b" + std::string(s); }

TEST(WheelScan, Table) {
  struct Case {
    std::string name;
    InputModes modes;
    std::string in;
    std::string out;
    std::string held;
  };
  const std::vector<Case> cases = {
      {"plain text", kSgr, "ls -l\r", "ls -l\r", ""},
      {"Escape key alone", kSgr, esc(""), esc(""), ""},
      {"ESC after text is held", kSgr, "abc" + esc(""), "abc", esc("")},
      {"wheel up, SGR on: unchanged", kSgr, esc("[<64;10;5M"), esc("[<64;10;5M"), ""},
      {"wheel up, SGR off: legacy", kLegacy, esc("[<64;10;5M"),
       esc("[M") + std::string{char(96), char(42), char(37)}, ""},
      {"wheel down, SGR off: legacy", kLegacy, esc("[<65;223;223M"),
       esc("[M") + std::string{char(97), char(255), char(255)}, ""},
      {"legacy column 224 dropped", kLegacy, "a" + esc("[<64;224;5M") + "b", "ab", ""},
      {"legacy row 0 dropped", kLegacy, esc("[<64;3;0M"), "", ""},
      {"alt scroll up", kAltScroll, esc("[<64;1;1M"), esc("[A"), ""},
      {"alt scroll down", kAltScroll, esc("[<65;1;1M"), esc("[B"), ""},
      {"alt scroll app cursor up", kAltScrollApp, esc("[<64;1;1M"), esc("OA"), ""},
      {"alt scroll app cursor down", kAltScrollApp, esc("[<65;1;1M"), esc("OB"), ""},
      {"alt scroll left dropped", kAltScroll, esc("[<66;1;1M"), "", ""},
      {"alt scroll right dropped", kAltScroll, esc("[<67;1;1M"), "", ""},
      {"modified wheel (shift) still a wheel", kAltScroll, esc("[<68;1;1M"), esc("[A"), ""},
      {"main screen: wheel dropped", kMainNoMouse, "x" + esc("[<64;10;5M") + "y", "xy", ""},
      {"alt screen without alt scroll: dropped", kAltNoScroll, esc("[<64;1;1M"), "", ""},
      {"left button passes", kMainNoMouse, esc("[<0;10;5M"), esc("[<0;10;5M"), ""},
      {"wheel release passes", kMainNoMouse, esc("[<64;10;5m"), esc("[<64;10;5m"), ""},
      {"button 96 is no wheel", kMainNoMouse, esc("[<96;1;1M"), esc("[<96;1;1M"), ""},
      {"button 63 is no wheel", kMainNoMouse, esc("[<63;1;1M"), esc("[<63;1;1M"), ""},
      {"five digits: not a report", kLegacy, esc("[<64;10000;5M"), esc("[<64;10000;5M"), ""},
      {"cursor key passes", kSgr, esc("[A"), esc("[A"), ""},
      {"alt-x passes", kSgr, esc("x"), esc("x"), ""},
      {"missing digit", kLegacy, esc("[<;1;1M"), esc("[<;1;1M"), ""},
      {"wrong final", kLegacy, esc("[<64;1;1X"), esc("[<64;1;1X"), ""},
      {"cut after ESC [", kSgr, "a" + esc("["), "a", esc("[")},
      {"cut after x digits", kLegacy, esc("[<65;1"), "", esc("[<65;1")},
      {"cut after four digits", kLegacy, esc("[<65;1234"), "", esc("[<65;1234")},
      {"cut before the final", kLegacy, esc("[<65;1;2"), "", esc("[<65;1;2")},
      {"two reports", kLegacy, esc("[<64;1;1M") + esc("[<65;2;2M"),
       esc("[M") + std::string{char(96), char(33), char(33)} + esc("[M") +
           std::string{char(97), char(34), char(34)},
       ""},
      {"report then text then cut", kSgr, esc("[<0;1;1M") + "z" + esc("[<6"),
       esc("[<0;1;1M") + "z", esc("[<6")},
  };
  for (const auto& c : cases) {
    auto s = scan_client_input(c.in, c.modes);
    EXPECT_EQ(s.out, c.out) << c.name;
    EXPECT_EQ(s.held, c.held) << c.name;
  }
}

TEST(WheelScan, ReportCutBetweenFramesIsOne) {
  // What the writer does with a held tail: the next frame is appended to it.
  auto first = scan_client_input("q" + esc("[<65;1"), kAltScroll);
  EXPECT_EQ(first.out, "q");
  auto second = scan_client_input(first.held + "0;4M" + "w", kAltScroll);
  EXPECT_EQ(second.out, esc("[B") + "w");
  EXPECT_EQ(second.held, "");
}

}  // namespace
}  // namespace quarlo::session_host

namespace quarlo::session_host {
namespace {

TEST(PtyInputQueue, BoundIsExact) {
  HostState state;
  EXPECT_TRUE(enqueue_pty_input(state, ""));
  std::string big(kMaxPtyInput - 1, 'a');
  EXPECT_TRUE(enqueue_pty_input(state, big));
  // Exactly to the bound: accepted.
  EXPECT_TRUE(enqueue_pty_input(state, "b"));
  EXPECT_EQ(state.input_total, kMaxPtyInput);
  // One byte more: refused whole, nothing queued.
  EXPECT_FALSE(enqueue_pty_input(state, "c"));
  EXPECT_TRUE(enqueue_pty_input(state, ""));
  EXPECT_EQ(state.input_total, kMaxPtyInput);
  ASSERT_EQ(state.input_chunks.size(), 2u);
  EXPECT_EQ(state.input_chunks.back(), "b");
}

}  // namespace
}  // namespace quarlo::session_host
