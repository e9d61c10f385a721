// Questions asked on the terminal, one line at a time: a selection list, a
// text input and a yes/no question. They are drawn with ANSI sequences on
// standard output while standard input is in raw mode, and run on the
// calling thread only.
//
// Raw mode never outlives a prompt: every return puts the terminal settings
// back, Ctrl-C (which raw mode delivers as a byte) counts as Esc, and
// SIGTERM, SIGHUP, SIGINT and SIGQUIT from outside restore the settings
// before the signal takes its usual course. A lone Esc is told from the
// start of a key sequence by waiting kEscapeWait for more bytes.
//
// The look: a "? " line with the question; in a list the highlighted item
// is marked "› " (and shown in reverse video unless NO_COLOR is set); once
// answered, the list gives way to one line with the answer. On a terminal
// that takes no escape sequences (terminal_output) the list is printed once
// and followed by one "› " line with the highlighted item, redrawn in place
// with carriage return, blanks and backspaces only.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quarlo::cli {

inline constexpr std::chrono::milliseconds kEscapeWait{50};

// Why a prompt gave no answer: the user left it (Esc, Ctrl-C), or the
// terminal could not be set up or read.
enum class PromptEnd { kLeft, kFailed };

// Where a prompt reads keys and draws; standard input and output unless a
// test hands it a pseudo-terminal of its own.
struct PromptTerminal {
  int in = 0;
  int out = 1;
};

// Up and Down move, Enter chooses, Esc leaves. The chosen item's index.
Result<std::size_t, PromptEnd> select_prompt(std::string_view question,
                                             const std::vector<std::string>& items,
                                             std::size_t highlighted = 0,
                                             PromptTerminal terminal = {});

// Printable characters, Backspace, Enter; Esc leaves. An empty answer is an
// answer. `hint` (a default the caller applies to an empty answer) is shown
// after the question.
Result<std::string, PromptEnd> text_prompt(std::string_view question,
                                           std::optional<std::string> hint = std::nullopt,
                                           PromptTerminal terminal = {});

// y or n answer, Enter takes the default; Esc leaves (which callers count
// as no).
Result<bool, PromptEnd> yes_no_prompt(std::string_view question, bool default_yes,
                                      PromptTerminal terminal = {});

// One key as the prompts see it.
struct PromptKey {
  enum class Kind { kText, kUp, kDown, kEnter, kBackspace, kEscape, kOther };
  Kind kind = Kind::kOther;
  std::string text;  // kText: one character, UTF-8
};

// Reads one key from a raw-mode terminal: nothing when the read fails or
// the terminal is gone. Ctrl-C reads as kEscape.
std::optional<PromptKey> read_prompt_key(int fd);

}  // namespace quarlo::cli
