// Texts fitted for the full-screen manager's screens and dialogs: folders
// shortened with "~" and "…", words wrapped at a width, log lines broken at
// spaces, lists summed up in one value, and the mark of a setting an
// administrator fixed. The plain cutting at a width is lib/text_fit
// (fit_width, fit_width_middle), shared with the line prompts.
//
// Pure functions of their arguments, on the drawing thread. Widths are
// terminal columns; for text one column per character, as nearly all of it
// is, that is the number of characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text_fit.h"
#include "tui/term/layout.h"

namespace quarlo::cli::tui {

// A folder for display in at most `columns` where possible: under the home
// folder (neither empty nor "/") it starts with "~"; too long, it becomes
// "~/…/last" or "/…/last", else the middle-cut last component.
std::string shorten_path(std::string_view path, const std::optional<std::string>& home,
                         std::size_t columns);

// Greedy word wrap: words split at white space, joined by one space while a
// row stays within `columns`; a longer word is a row of its own, uncut. An
// empty text gives no rows.
std::vector<std::string> wrap_words(std::string_view text, std::size_t columns);

// Pieces of at most `columns`: each piece ends at the last space within the
// first columns + 1 characters (the space dropped; one at the very start
// does not count), or after exactly `columns` without one. The last piece is
// the rest; an empty text is one empty piece. A width of 0 counts as 1.
std::vector<std::string> wrap_at_spaces(std::string_view text, std::size_t columns);

// `none_text` without a list, "none" for an empty one, the entries joined by
// ", " for one or two, "<count> chosen" for more.
std::string chosen_summary(const std::optional<std::vector<std::string>>& entries,
                           std::string_view none_text);

// The rows the lines take wrapped by wrap_words at `width` (below 2 counts
// as 1); a line with no words still takes one.
std::size_t wrapped_height(const Text& lines, std::size_t width);
// One line's rows as wrapped_height counts them, its styles kept: a line
// that fits is kept whole, blanks and all; a longer one is broken where
// wrap_words breaks its text, its words joined by one blank, a word wider
// than the rows on a row of its own (cut where it is drawn).
std::vector<Line> wrap_line_words(const Line& line, std::size_t columns);

// " · set by your administrator" when the administrator's policy locks
// `key`, else empty.
std::string locked_suffix(const std::vector<std::string>& locked, std::string_view key);

// The text followed by spaces up to `columns` (unchanged when wider).
std::string pad_to(std::string_view text, std::size_t columns);

}  // namespace quarlo::cli::tui
