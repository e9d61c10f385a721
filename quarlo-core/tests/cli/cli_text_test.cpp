// Text rules shared by the commands: the quoted form, column padding and
// the start hint.
#include "app/cli_text.h"

#include <gtest/gtest.h>

#include "foundation/install_layout.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

TEST(CliText, QuotedTextEscapesWhatCouldHideOrMoveText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"build", "\"build\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\tb", "\"a\\tb\""},
      {"a\nb\r", "\"a\\nb\\r\""},
      {"\x07", "\"\\u{7}\""},
      {"\x1b[2J", "\"\\u{1b}[2J\""},
      {"\x7f", "\"\\u{7f}\""},
      {"a\u200bb", "\"a\\u{200b}b\""},          // format
      {"\u2028", "\"\\u{2028}\""},              // line separator
      {"\u2029", "\"\\u{2029}\""},              // paragraph separator
      {"\ue000", "\"\\u{e000}\""},              // private use
      {"\U000E0001", "\"\\u{e0001}\""},         // language tag (format)
      {"\xf4\x8f\xbf\xbf", "\"\\u{10ffff}\""},  // unassigned
      {"\u00e9t\u00e9", "\"\u00e9t\u00e9\""},   // letters stay
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
      {"", "\"\""},
      {"a\xff", "\"a\ufffd\""},  // not UTF-8: shown as the replacement character
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoted_text(in), want) << in;
}

TEST(CliText, ColumnsCountDisplayWidth) {
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("\u00e9\u65e5\U0001F600"), 3u);
  struct Case {
    std::string text;
    std::size_t width;
    std::string padded;  // pad_right
    std::string cell;    // table_cell
  };
  const Case cases[] = {
      {"\u00e9", 3, "\u00e9  ", "\u00e9  "},
      {"long", 2, "long", "l\u2026"},
      {"\u65e5\u672c", 6, "\u65e5\u672c  ", "\u65e5\u672c  "},  // two columns each
      {"Phone \U0001F4F1", 10, "Phone \U0001F4F1  ", "Phone \U0001F4F1  "},
      {"e\u0301t\u00e9", 4, "e\u0301t\u00e9 ", "e\u0301t\u00e9 "},  // a combining mark takes none
      {"\u65e5\u672c\u8a9e", 4, "\u65e5\u672c\u8a9e", "\u65e5\u2026 "},  // no half character
      {"Pixel 8 Pro of someone", 8, "Pixel 8 Pro of someone", "Pixel 8\u2026"},
      {"", 2, "  ", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pad_right(c.text, c.width), c.padded);
    EXPECT_EQ(table_cell(c.text, c.width), c.cell);
  }
  EXPECT_EQ(first_scalars("\u00e9\u65e5x", 2), "\u00e9\u65e5");
  EXPECT_EQ(first_scalars("ab", 5), "ab");
  EXPECT_EQ(first_scalars("ab", 0), "");
}

TEST(CliText, StartHintFollowsTheMarkerBesideTheProgram) {
  test::TempDir dir;
  const std::optional<std::string> folder = dir.path();
  StartHint app([&] { return headless_install_dir_in(folder); });
  EXPECT_EQ(app.text(), "Open the quarlo app.");
  test::put_file(dir.file(".headless"), "");
  // Fixed for the process once asked.
  EXPECT_EQ(app.text(), "Open the quarlo app.");
  StartHint next_run([&] { return headless_install_dir_in(folder); });
  EXPECT_EQ(next_run.text(), "Start it with `quarlo start`.");
  ::unlink(dir.file(".headless").c_str());
  EXPECT_EQ(next_run.text(), "Start it with `quarlo start`.");
}

}  // namespace
}  // namespace quarlo::cli
