// The texts fitted for the manager's screens: folders shortened, words
// wrapped, log lines broken at spaces, list summaries and the locked mark.
#include "tui/fitting.h"

#include <gtest/gtest.h>

namespace quarlo::cli::tui {
namespace {

using Rows = std::vector<std::string>;

TEST(Fitting, FitWidthCutsAtTheEnd) {
  EXPECT_EQ(fit_width("abcdef", 4), "abc…");
  EXPECT_EQ(fit_width("abcdef", 6), "abcdef");
  EXPECT_EQ(fit_width("abcdef", 0), "");
  EXPECT_EQ(fit_width_middle("abcdefgh", 5), "ab…gh");
}

TEST(Fitting, ShortenPathUnderTheHomeFolder) {
  const std::optional<std::string> home = "/home/u";
  const struct {
    std::string path;
    std::optional<std::string> home;
    std::size_t columns;
    std::string want;
  } cases[] = {
      {"/home/u", home, 40, "~"},
      {"/home/u/projects/quarlo/src", home, 40, "~/projects/quarlo/src"},
      {"/home/u/projects/quarlo/src", home, 12, "~/…/src"},
      {"/home/u/projects/quarlo/src", home, 7, "~/…/src"},
      {"/home/u/projects/quarlo/src", home, 5, "src"},
      {"/home/u/projects/averyverylongname", home, 8, "aver…ame"},
      {"/home/u/averyverylongname", home, 8, "~/av…ame"},
      {"/home/user2/x", home, 40, "/home/user2/x"},
      {"/home/user2/projects/x", home, 12, "/…/x"},
      {"/srv/data/logs", home, 40, "/srv/data/logs"},
      {"relative/path/here", home, 10, "…/here"},
      {"/home/u/projects", std::string("/"), 40, "/home/u/projects"},
      {"/home/u/projects", std::string(""), 40, "/home/u/projects"},
      {"/home/u/projects", std::nullopt, 40, "/home/u/projects"},
      {"/home/u/a/b", home, 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shorten_path(c.path, c.home, c.columns), c.want)
        << c.path << " at " << c.columns << " with home " << c.home.value_or("(none)");
}

TEST(Fitting, WrapWordsIsGreedyAndNeverCutsAWord) {
  EXPECT_EQ(wrap_words("one two three", 7), (Rows{"one two", "three"}));
  EXPECT_EQ(wrap_words("a verylongword b", 5), (Rows{"a", "verylongword", "b"}));
  EXPECT_EQ(wrap_words("", 5), Rows{});
  EXPECT_EQ(wrap_words("   \t ", 5), Rows{});
  EXPECT_EQ(wrap_words("  spaced\n  out  words ", 20), Rows{"spaced out words"});
  EXPECT_EQ(wrap_words("one two", 0), (Rows{"one", "two"}));
}

TEST(Fitting, WrapAtSpacesBreaksLogLines) {
  EXPECT_EQ(wrap_at_spaces(" abcdef", 3), (Rows{" ab", "cde", "f"}));
  EXPECT_EQ(wrap_at_spaces("one two three", 7), (Rows{"one two", "three"}));
  EXPECT_EQ(wrap_at_spaces("abc def", 3), (Rows{"abc", "def"}));  // a space just past the width
  EXPECT_EQ(wrap_at_spaces("short", 10), Rows{"short"});
  EXPECT_EQ(wrap_at_spaces("", 10), Rows{""});
  EXPECT_EQ(wrap_at_spaces("abcd", 0), (Rows{"a", "b", "c", "d"}));
  EXPECT_EQ(wrap_at_spaces("日本語日本", 4), (Rows{"日本", "語日", "本"}));
}

TEST(Fitting, ChosenSummary) {
  using List = std::optional<std::vector<std::string>>;
  EXPECT_EQ(chosen_summary(std::nullopt, "any agent"), "any agent");
  EXPECT_EQ(chosen_summary(List(std::vector<std::string>{}), "any agent"), "none");
  EXPECT_EQ(chosen_summary(List({"a"}), "x"), "a");
  EXPECT_EQ(chosen_summary(List({"a", "b"}), "x"), "a, b");
  EXPECT_EQ(chosen_summary(List({"a", "b", "c"}), "x"), "3 chosen");
}

TEST(Fitting, WrappedHeightCountsRowsAndTreatsTinyWidthsAsOne) {
  const Text lines = {Line("Pair a phone"), Line(""), Line("Open the app and scan this code.")};
  EXPECT_EQ(wrapped_height(lines, 80), 3u);
  EXPECT_EQ(wrapped_height(lines, 12), 5u);
  EXPECT_EQ(wrapped_height(lines, 0), wrapped_height(lines, 1));
  EXPECT_EQ(wrapped_height({}, 10), 0u);
}

TEST(Fitting, WrappedHeightCountsTheRowsOfWrapWords) {
  // A word wider than the rows is one row, uncut; blanks between words
  // count as one; a line of blanks is one row.
  EXPECT_EQ(wrapped_height({Line("ws://" + std::string(40, 'a'))}, 20), 1u);
  EXPECT_EQ(wrapped_height({Line("to ws://" + std::string(40, 'a') + " now")}, 20), 3u);
  EXPECT_EQ(wrapped_height({Line("ab    cd")}, 5), 1u);
  EXPECT_EQ(wrapped_height({Line("   ")}, 10), 1u);
  EXPECT_EQ(wrapped_height({Line("Code ", Style{}).add("K7QF-M2XD", Style{}.with_bold())}, 9), 2u);
}

TEST(Fitting, LockedSuffixOnlyForALockedKey) {
  const std::vector<std::string> locked = {"audit", "remote"};
  EXPECT_EQ(locked_suffix(locked, "audit"), " · set by your administrator");
  EXPECT_EQ(locked_suffix(locked, "hostLabel"), "");
  EXPECT_EQ(locked_suffix({}, "audit"), "");
}

}  // namespace
}  // namespace quarlo::cli::tui
