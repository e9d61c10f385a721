// Small text rules every command shares: the quoted form of texts a user
// typed or named (session names, lookup texts), column padding, and the
// start hint that failure texts end with.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo::cli {

// The text in double quotes, with `"` as \", `\` as \\, line feed \n, tab \t,
// carriage return \r, and every other control, format, separator (line,
// paragraph), private-use, unassigned or surrogate character as \u{hex}
// (lower case, no leading zeros), so a name can never move the cursor or
// hide part of a message. Bytes that are not UTF-8 show as U+FFFD.
std::string quoted_text(std::string_view text);

// Length in Unicode scalar values.
std::size_t scalar_count(std::string_view text);
// The text followed by blanks up to `width` terminal columns (char_width:
// a wide character takes two), never cut.
std::string pad_right(std::string_view text, std::size_t width);
// A table cell exactly `width` columns wide: the text padded, or cut at a
// character boundary with "…" when it is wider.
std::string table_cell(std::string_view text, std::size_t width);
// The first `n` scalar values of the text.
std::string first_scalars(std::string_view text, std::size_t n);

// ASCII letters in lower case; every other byte as it is.
std::string ascii_lower(std::string_view text);
// Equal when ASCII letters are compared without their case.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b);

inline constexpr std::string_view kStartHintStandalone = "Start it with `quarlo start`.";
inline constexpr std::string_view kStartHintApp = "Open the quarlo app.";

// How to get the daemon running, worked out on the first call and kept for
// the process: a `.headless` marker created later does not change it.
class StartHint {
 public:
  // `headless_dir` gives the standalone package folder, if this is one.
  explicit StartHint(std::function<std::optional<std::string>()> headless_dir)
      : headless_dir_(std::move(headless_dir)) {}
  const std::string& text();

 private:
  std::function<std::optional<std::string>()> headless_dir_;
  std::optional<std::string> text_;
};

// The hint for this program.
const std::string& start_hint();

}  // namespace quarlo::cli
