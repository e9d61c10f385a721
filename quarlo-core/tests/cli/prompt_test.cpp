// The prompts on a real pseudo-terminal of the test's own: keys typed into
// its master side once the prompt has put the terminal in raw mode, the
// answer, what was drawn, and the terminal settings afterwards.
#include "app/prompt.h"
#include "app/terminal_output.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <future>

#include "support/terminal_harness.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kUp = "\x1b[A";
constexpr std::string_view kEsc = "\x1b";
constexpr std::string_view kCtrlC = "\x03";

class PromptPty {
 public:
  PromptTerminal terminal() const { return {pty_.slave(), pty_.slave()}; }

  // Runs the prompt, types `keys` once raw mode is on, and gives the answer.
  template <class F>
  auto answer(F prompt, std::string_view keys) {
    auto running = std::async(std::launch::async, prompt);
    EXPECT_TRUE(test::wait_until([&] {
      termios t{};
      return ::tcgetattr(pty_.slave(), &t) == 0 && !(t.c_lflag & ICANON);
    }));
    pty_.type(keys);
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready) << "no answer to "
                                                                 << testing::PrintToString(keys);
    return running.get();
  }

  bool settings_as_before() const { return pty_.settings_as_before(); }
  std::string drawn_once(std::string_view needle) { return pty_.drawn_once(needle); }

 private:
  test::LocalPty pty_;
};

std::string keys(std::initializer_list<std::string_view> parts) {
  std::string all;
  for (auto p : parts) all += p;
  return all;
}

// A prompt's answer against the one a case wants (nothing: the prompt was
// left), and the terminal given back as it was.
template <class T>
void expect_answer(const PromptPty& pty, const Result<T, PromptEnd>& got,
                   const std::optional<T>& want) {
  if (want) {
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), PromptEnd::kLeft);
  }
  EXPECT_TRUE(pty.settings_as_before());
}

TEST(SelectPrompt, KeysMoveAndChoose) {
  const std::vector<std::string> items = {"Show status", "Pair phone", "Exit"};
  struct Case {
    std::string keys;
    std::size_t highlighted;
    std::optional<std::size_t> chosen;  // nothing: left
  };
  const Case cases[] = {
      {"\r", 0, 0},
      {keys({kDown, kDown, "\r"}), 0, 2},
      {keys({kDown, kDown, kDown, kDown, "\r"}), 0, 2},  // stops at the last
      {keys({kUp, "\r"}), 0, 0},                         // and at the first
      {keys({kDown, kUp, kDown, "\r"}), 0, 1},
      {"\x1bOB\r", 0, 1},                                // the application-mode arrow
      {"\r", 1, 1},                                      // starts where it was told
      {"\r", 9, 2},                                      // a start past the end is the last
      {"xq \x1b[C\x1b[1;5D\r", 0, 0},                     // other keys change nothing
      {"\n", 2, 2},
      {std::string(kEsc), 0, std::nullopt},
      {keys({kDown, kCtrlC}), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys) + " from item " + std::to_string(c.highlighted));
    PromptPty pty;
    auto got = pty.answer([&] { return select_prompt("Pick?", items, c.highlighted, pty.terminal()); },
                          c.keys);
    ASSERT_NO_FATAL_FAILURE(expect_answer(pty, got, c.chosen));
  }
}

TEST(SelectPrompt, TheHighlightIsMarkedAndReversedUnlessNoColor) {
  const std::vector<std::string> items = {"one", "two"};
  for (std::optional<std::string> no_color : {std::optional<std::string>(), std::optional<std::string>("")}) {
    test::ScopedEnv env("NO_COLOR", no_color);
    PromptPty pty;
    auto got = pty.answer([&] { return select_prompt("Pick?", items, 0, pty.terminal()); },
                          keys({kDown, "\r"}));
    ASSERT_TRUE(got);
    const std::string drawn = pty.drawn_once("\x1b[?25h");  // the cursor back comes last
    EXPECT_NE(drawn.find("? Pick?"), std::string::npos) << drawn;
    if (no_color) {
      EXPECT_NE(drawn.find("› two"), std::string::npos) << testing::PrintToString(drawn);
      EXPECT_EQ(drawn.find("\x1b[7m"), std::string::npos) << testing::PrintToString(drawn);
    } else {
      EXPECT_NE(drawn.find("› \x1b[7mtwo\x1b[0m"), std::string::npos)
          << testing::PrintToString(drawn);
    }
    // The list gives way to one answer line.
    const auto answer = drawn.find("\x1b[J? Pick? two\r");
    ASSERT_NE(answer, std::string::npos) << testing::PrintToString(drawn);
    EXPECT_EQ(drawn.find("›", answer), std::string::npos) << testing::PrintToString(drawn);
  }
}

TEST(TextPrompt, TypingEditingAndLeaving) {
  struct Case {
    std::string keys;
    std::optional<std::string> answer;  // nothing: left
  };
  const Case cases[] = {
      {"\r", ""},
      {"build\r", "build"},
      {"ab\x7f" "c\r", "ac"},
      {"\x7f\x7f" "a\r", "a"},                // nothing to remove is no fault
      {"caf\xc3\xa9\x7f" "e\r", "cafe"},      // Backspace takes a whole character
      {"\xe6\x97\xa5\xe6\x9c\xac\r", "日本"},
      {"a\x1b[Ab\x1b[D\r", "ab"},            // arrows are no text
      {"a\x01\x02" "b\r", "ab"},              // nor are controls
      {"half" + std::string(kEsc), std::nullopt},
      {"half" + std::string(kCtrlC), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    PromptPty pty;
    auto got = pty.answer([&] { return text_prompt("Name", std::nullopt, pty.terminal()); }, c.keys);
    ASSERT_NO_FATAL_FAILURE(expect_answer(pty, got, c.answer));
  }
}

TEST(TextPrompt, TheHintIsShown) {
  PromptPty pty;
  auto got = pty.answer([&] { return text_prompt("Start in folder", "/srv/app", pty.terminal()); },
                        "\r");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  pty.drawn_once("? Start in folder (/srv/app) › ");
}

TEST(YesNoPrompt, AnswersAndDefaults) {
  struct Case {
    std::string keys;
    bool default_yes;
    std::optional<bool> answer;  // nothing: left
  };
  const Case cases[] = {
      {"y", false, true},  {"Y", false, true},  {"n", true, false}, {"N", true, false},
      {"\r", true, true},  {"\r", false, false}, {"xq y", false, true},
      {std::string(kEsc), true, std::nullopt},   {std::string(kCtrlC), true, std::nullopt},
      {"\x1b[A\r", true, true},  // an arrow is no Esc
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys) +
                 (c.default_yes ? " (yes by default)" : " (no by default)"));
    PromptPty pty;
    auto got =
        pty.answer([&] { return yes_no_prompt("Go on?", c.default_yes, pty.terminal()); }, c.keys);
    ASSERT_NO_FATAL_FAILURE(expect_answer(pty, got, c.answer));
    pty.drawn_once(c.default_yes ? "? Go on? [Y/n] " : "? Go on? [y/N] ");
  }
}

TEST(TerminalOutput, OnePlaceDecidesEscapesAndColour) {
  using O = std::optional<std::string>;
  struct Case {
    bool terminal;
    O term;
    O no_color;
    bool escapes;
    bool colour;
  };
  const Case cases[] = {
      {true, "xterm", O(), true, true},   {true, O(), O(), true, true},
      {true, "xterm", "", true, false},   {true, "xterm", "1", true, false},
      {true, "dumb", O(), false, false},  {true, "Dumb", O(), true, true},  // exactly "dumb"
      {false, "xterm", O(), false, false},  // a pipe or a file
      {false, O(), O(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") + " TERM=" + c.term.value_or("-") +
                 " NO_COLOR=" + c.no_color.value_or("-"));
    const TerminalOutput got = terminal_output_for(c.terminal, c.term, c.no_color);
    EXPECT_EQ(got.escapes, c.escapes);
    EXPECT_EQ(got.colour, c.colour);
  }
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(terminal_output(pipe->write.get()).escapes);
}

TEST(Prompts, EscapeSequencesOnlyWhereTheTerminalTakesThem) {
  struct Case {
    std::optional<std::string> term;
    std::optional<std::string> no_color;
    bool escapes;
    bool reverse;
  };
  const Case cases[] = {
      {"xterm-256color", std::nullopt, true, true},
      {std::nullopt, std::nullopt, true, true},  // unset counts as usable
      {"xterm-256color", "", true, false},       // NO_COLOR, even empty, is colour only
      {"dumb", std::nullopt, false, false},
      {"dumb", "1", false, false},
  };
  const std::vector<std::string> items = {"Show status", "Pair phone", "Exit"};
  for (const auto& c : cases) {
    SCOPED_TRACE("TERM=" + c.term.value_or("(unset)") +
                 " NO_COLOR=" + c.no_color.value_or("(unset)"));
    test::ScopedEnv term("TERM", c.term);
    test::ScopedEnv no_color("NO_COLOR", c.no_color);
    PromptPty pty;
    auto chosen = pty.answer([&] { return select_prompt("Pick?", items, 0, pty.terminal()); },
                             keys({kDown, kDown, kUp, "\r"}));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, 1u);
    auto typed = pty.answer([&] { return text_prompt("Name", std::nullopt, pty.terminal()); },
                            "abc\x7f\x7f" "d\r");
    ASSERT_TRUE(typed);
    EXPECT_EQ(*typed, "ad");
    auto yes = pty.answer([&] { return yes_no_prompt("Go on?", false, pty.terminal()); }, "y");
    ASSERT_TRUE(yes);
    EXPECT_TRUE(*yes);
    const std::string drawn = pty.drawn_once("? Go on? [y/N] yes\r\r\n");
    EXPECT_EQ(drawn.find('\x1b') != std::string::npos, c.escapes) << testing::PrintToString(drawn);
    EXPECT_EQ(drawn.find("\x1b[7m") != std::string::npos, c.reverse)
        << testing::PrintToString(drawn);
    if (!c.escapes) {
      // Every item once, then the highlighted one redrawn in place (the
      // terminal turns each line feed into carriage return and line feed).
      EXPECT_NE(drawn.find("? Pick?\r\r\n  Show status\r\r\n  Pair phone\r\r\n  Exit\r\r\n"
                           "\r› Show status\r› Pair phone \b\r› Exit      \b\b\b\b\b\b"
                           "\r› Pair phone\r\r\n"),
                std::string::npos)
          << testing::PrintToString(drawn);
      EXPECT_NE(drawn.find("\r? Name › abc\r? Name › ab \b\r? Name › a \b\r? Name › ad\r\r\n"),
                std::string::npos)
          << testing::PrintToString(drawn);
    }
  }
}

TEST(Prompts, WithoutATerminalTheyFail) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  const PromptTerminal not_a_terminal{pipe->read.get(), pipe->write.get()};
  auto list = select_prompt("Pick?", {"a"}, 0, not_a_terminal);
  auto text = text_prompt("Name", std::nullopt, not_a_terminal);
  auto yes = yes_no_prompt("Go on?", true, not_a_terminal);
  ASSERT_FALSE(list);
  ASSERT_FALSE(text);
  ASSERT_FALSE(yes);
  EXPECT_EQ(list.error(), PromptEnd::kFailed);
  EXPECT_EQ(text.error(), PromptEnd::kFailed);
  EXPECT_EQ(yes.error(), PromptEnd::kFailed);
}

}  // namespace
}  // namespace quarlo::cli
