// Terminal output as plain text: escapes and carriage returns removed, texts
// cut by characters, screens in a form that ignores spinners and counters.
#include "attention/text_clean.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

const std::string kEsc = "\x1b";

TEST(StripAnsi, RemovesEscapesInOrderAndKeepsEverythingElse) {
  const std::pair<std::string, std::string> cases[] = {
      // Colour around a word, then CR LF: the word and one line feed.
      {kEsc + "[1;32mword" + kEsc + "[0m\r\n", "word\n"},
      // A title ended by BEL and a hyperlink ended by ESC "\" go whole.
      {"a" + kEsc + "]0;my title\x07" + "b", "ab"},
      {kEsc + "]8;;http://x/\x1b\\link" + kEsc + "]8;;" + kEsc + "\\ after", "link after"},
      // An unterminated command loses only its ESC "]".
      {kEsc + "]0;tit", "0;tit"},
      // ESC "=" stays; ESC "M" goes with the M; a private mode goes.
      {kEsc + "=", kEsc + "="},
      {"x" + kEsc + "My", "xy"},
      {kEsc + "[?25h", ""},
      // Parameters outside digits, ";" and "?" make no control sequence, and
      // "[" is no two-character escape.
      {kEsc + "[>0c", kEsc + "[>0c"},
      // Intermediates before the final byte.
      {kEsc + "[1 qz", "z"},
      // A removed control sequence joins an ESC to "]": then a whole command.
      {kEsc + kEsc + "[m]0;t\x07x", "x"},
      // After a command, a stray string terminator goes as a two-character escape.
      {kEsc + "]2;t" + kEsc + "\\" + kEsc + "\\", ""},
      // A command ends at its first terminator.
      {kEsc + "]0;a\x07" + "b\x07" + "c", std::string("b\x07") + "c"},
      // A CR inside an escape is seen before it goes: ESC CR "M" keeps ESC "M".
      {kEsc + "\rM", kEsc + "M"},
      // ESC at the very end, and other control characters, stay.
      {"tab\there\x07" + kEsc, "tab\there\x07" + kEsc},
      {"\r\r\n\r", "\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_ansi(in), want) << in;
}

TEST(StripAnsi, TextWithoutEscAndCrComesBackUnchanged) {
  for (std::string s : {std::string(), std::string("plain words"),
                        std::string("caf\u00e9 \u2800 \u2500\u2500 \x07\x01 [0m ]0;"),
                        std::string("nul\0inside", 10)})
    EXPECT_EQ(strip_ansi(s), s);
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("\u00e9t\u00e9", 1), "\u00e9");
  EXPECT_EQ(truncate_chars("\u00e9t\u00e9", 2), "\u00e9t");
  EXPECT_EQ(truncate_chars("\U0001F916 bot", 1), "\U0001F916");
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("abc", 99), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  EXPECT_EQ(truncate_chars("", 5), "");
}

TEST(NormalizeScreenText, SpinnersDotsAndCountersCompareEqual) {
  const std::pair<std::string, std::string> same[] = {
      {"\u280b Working (12s)\n> ", "\u2819 Working (13s)\n> "},
      {"build \u00b7 step 1", "build  step 9"},
      {"\u2733 Thinking", "\u2736 Thinking"},
      {"\u25d0 12:05:07", "\u25d3 09:59:58"},
      {"\u2722\u273b\u273d", ""},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(normalize_screen_text(a), normalize_screen_text(b)) << a;
  EXPECT_NE(normalize_screen_text("Working"), normalize_screen_text("Waiting"));
}

TEST(NormalizeScreenText, RewritesLinesAndTrimsTheEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"1\u00b72", "##"},  // a dropped glyph ends a run of digits
      {"12:05", "#:#"},
      {"v1.2.30 ok", "v#.#.# ok"},
      {"a  \t\nb\u00a0 \n\n\n", "a\nb"},  // trailing white space and empty lines go
      {"a\n\nb", "a\n\nb"},               // an empty line between two stays
      {"\n\na", "\n\na"},                 // and so do empty lines at the top
      {"\n\n\n", ""},
      {"", ""},
      {"a\r\nb\r\n", "a\nb"},  // CR LF breaks like LF
      {"a\rb", "a\rb"},        // a lone CR is no break
      {"  x", "  x"},          // leading white space stays
      {"\u2800\n\u00b7\nx", "\n\nx"},  // lines of dropped glyphs are empty lines
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_screen_text(in), want) << in;
}

}  // namespace
}  // namespace quarlo
