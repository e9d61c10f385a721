// Prompt detection: whether the bottom of a session's screen, as plain text,
// is an agent or a shell waiting for an answer (a numbered menu, a
// permission dialog, a request for free text, a menu driven by the arrow
// keys, a yes/no marker), what it asks, and a fingerprint that recognises
// the same prompt when it is drawn again.
//
// Pure functions: no state, no lock, no failure; the patterns are compiled
// once and shared by every thread. Texts are UTF-8; counts are characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarlo {

// What kind of answer a prompt wants.
enum class PromptKind { kYesno, kMenu, kMenuYes, kMenuAllowAlways, kText };

// Which rule recognised a prompt.
enum class PromptLayout {
  kNumbered,
  kYesNoMarker,
  kPermissionOnce,  // "Allow once" / "Reject"
  kPermissionKeys,  // answered with the letters a and d
  kArrowMenu,
  kTextEntry,
};

// The longest question, and the most letters and digits above a prompt that
// its fingerprint keeps.
inline constexpr std::size_t kPromptQuestionChars = 120;
inline constexpr std::size_t kFingerprintAboveChars = 120;
// Window sizes: over a session's stored output, and over a captured screen.
inline constexpr std::size_t kTailWindowLines = 18;
inline constexpr std::size_t kScreenWindowLines = 60;

struct PromptDetection {
  std::string question;     // at most kPromptQuestionChars characters
  std::string fingerprint;  // letters and digits above, "|", those of the prompt
  std::string preceding;    // letters and digits of every line above the question
  PromptKind kind = PromptKind::kMenu;
  // Indexes into the line list (non-empty lines only).
  std::size_t question_line = 0;
  std::size_t first_line = 0;  // the first choice; the question line when there is no list
  std::size_t end_line = 0;
  PromptLayout layout = PromptLayout::kNumbered;
};

// The prompt at the bottom of the last `window` non-empty lines of `text`.
// A later prompt below a found one replaces it, unless it is only a yes/no
// marker.
std::optional<PromptDetection> detect_prompt(std::string_view text, std::size_t window);

// One classification of lines[start..]; the lines above `start` still count
// for the fingerprint and the preceding text.
std::optional<PromptDetection> classify_prompt_lines(const std::vector<std::string>& lines,
                                                     std::size_t start);

// The line trimmed, without its outer runs of border bars (│ ┃ |), trimmed again.
std::string_view clean_prompt_line(std::string_view line);
// At least 8 characters that are not white space, four fifths of them box drawing.
bool is_rule_line(std::string_view line);
// Holds a dashed box-drawing character (U+2504-U+250B, U+254C-U+254F).
bool has_dashed(std::string_view line);
// A numbered choice line ("❯ 1. Yes"): its number and label.
std::optional<std::pair<unsigned, std::string>> match_option_line(std::string_view line);
// A menu's key hint ("Enter to select", "Esc to cancel", ...).
bool is_menu_hint(std::string_view line);
// The alphabetic and numeric characters of the text, in order.
std::string alnum_only(std::string_view text);
// Up to 120 letters and digits from the lines above `from` (stopping at a
// solid rule line), "|", the letters and digits of lines from..to.
std::string prompt_fingerprint_text(const std::vector<std::string>& lines, std::size_t from,
                                    std::size_t to);

// Label tests for the choices of a menu (ASCII case ignored).
bool is_affirmative_label(std::string_view label);  // "yes", "allow", ...
bool is_negative_label(std::string_view label);     // "no", ...
bool is_always_label(std::string_view label);       // "always", "don't ask again", ...

}  // namespace quarlo
