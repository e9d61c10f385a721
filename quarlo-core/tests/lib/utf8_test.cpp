// Strict UTF-8 decoding and Unicode white space.
#include "lib/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarlo {
namespace {

TEST(Utf8CodePoints, DecodesEveryLengthAndRefusesInvalidText) {
  EXPECT_EQ(utf8_code_points("a\u00e9\u20ac\U0001F600"),
            (std::u32string{U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}));
  EXPECT_EQ(utf8_code_points(""), std::u32string());
  EXPECT_EQ(utf8_code_points(std::string("a\0b", 3)), (std::u32string{U'a', 0, U'b'}));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(utf8_code_points(bad)) << bad;
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
    bool valid;
  } cases[] = {
      {"", "", true},
      {"plain ascii", "plain ascii", true},
      {"a\u00e9\u20ac\U0001F600z", "a\u00e9\u20ac\U0001F600z", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"a\xff" "b", "a" + r + "b", false},
      {"\xe2\x82", r, false},
      {"\xe2\x82(", r + "(", false},
      {"x\xf0\x9f\x98z", "x" + r + "z", false},
      {"\xc0\xaf", r + r, false},
      {"\xed\xa0\x80", r + r + r, false},
      {"a\xe2\x82\xac" "b\xff", "a\u20ac" "b" + r, false},
      {"\xff\xff", r + r, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
  }
}

// Long ASCII runs are skipped many bytes a step: a character or an invalid
// byte at every place of a long text is still seen there.
TEST(Utf8Lossy, OneSequenceAnywhereInALongTextIsSeen) {
  const std::string r = "\xEF\xBF\xBD";
  struct Piece {
    std::string in, out;
    bool valid;
  } pieces[] = {{"\u00e9", "\u00e9", true},
                {"\U0001F600", "\U0001F600", true},
                {"\xff", r, false},
                {"\xe2\x82", r, false}};
  for (const auto& p : pieces) {
    for (std::size_t at = 0; at <= 100; ++at) {
      const std::string text = std::string(at, 'a') + p.in + std::string(100 - at, 'b');
      EXPECT_EQ(is_valid_utf8(text), p.valid) << at;
      EXPECT_EQ(utf8_lossy(text), std::string(at, 'a') + p.out + std::string(100 - at, 'b')) << at;
    }
  }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'\0', char32_t(0x200B), char32_t(0xFEFF), char32_t(0x1F)})
    EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);

  EXPECT_EQ(trim_space("  a b  "), "a b");
  EXPECT_EQ(trim_space("\u3000\u00a0x\u2028"), "x");
  EXPECT_EQ(trim_space("\t\n \u0085"), "");
  EXPECT_EQ(trim_space(""), "");
  EXPECT_EQ(trim_space("\u200bx\u200b"), "\u200bx\u200b");  // zero width space is not white space
  // Invalid bytes are never white space and stay.
  EXPECT_EQ(trim_space(" \xff "), "\xff");
  EXPECT_EQ(trim_space("\xc2 x"), "\xc2 x");
}

TEST(TrimSpace, EndOnlyLeavesTheStartAndStopsAtInvalidBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\u3000\u00a0", "  a b"},
      {"x\u2028\u2029\u205f", "x"},
      {" \r\n", ""},
      {"", ""},
      {"a\u200b", "a\u200b"},          // zero width space is not white space
      {"a \u0301", "a \u0301"},       // a combining mark ends the text
      {"a\xff ", "a\xff"},           // invalid byte stays
      {"a\x80\x80\x80\x80 ", "a\x80\x80\x80\x80"},  // lone continuation bytes stay
      {"a\xe3\x80 ", "a\xe3\x80"},   // cut sequence stays
      {"\xe3\x80\x80", ""},          // U+3000 alone
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_space_end(in), want) << in;
}

TEST(AppendUtf8, EncodesEveryLengthAndReplacesWhatHasNoForm) {
  std::string out;
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t(0x7F), char32_t(0x80),
                     char32_t(0x7FF), char32_t(0x800), char32_t(0xFFFF), char32_t(0x10000),
                     char32_t(0x10FFFF)})
    append_utf8(out, c);
  auto back = utf8_code_points(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::u32string{U'a', U'\u00e9', U'\u20ac', U'\U0001F600', 0x7F, 0x80, 0x7FF,
                                   0x800, 0xFFFF, 0x10000, 0x10FFFF}));
  EXPECT_EQ(out.substr(0, 10), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  for (char32_t bad : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000)}) {
    std::string r;
    append_utf8(r, bad);
    EXPECT_EQ(r, "\xef\xbf\xbd");
  }
}

TEST(SplitWhiteSpace, RunsOfUnicodeWhiteSpaceSeparateWords) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_white_space("  a\tb \r\n c "), (V{"a", "b", "c"}));
  EXPECT_EQ(split_white_space("x\xe2\x80\x83y\xc2\xa0z"), (V{"x", "y", "z"}));
  EXPECT_EQ(split_white_space(""), V{});
  EXPECT_EQ(split_white_space("a\xff" "b"), V{"a\xef\xbf\xbd" "b"}) << "invalid bytes replaced";
}

}  // namespace
}  // namespace quarlo

namespace quarlo {
namespace {

TEST(Utf8DecodeAt, StepsOverCharactersAndInvalidBytes) {
  const std::string s = "a\u00e9\xff\U0001F600\xe2\x82";
  std::size_t i = 0;
  EXPECT_EQ(utf8_decode_at(s, i), U'a');
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(utf8_decode_at(s, i), U'\u00e9');
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(utf8_decode_at(s, i), std::nullopt);
  EXPECT_EQ(i, 4u);
  EXPECT_EQ(utf8_decode_at(s, i), U'\U0001F600');
  EXPECT_EQ(i, 8u);
  EXPECT_EQ(utf8_decode_at(s, i), std::nullopt);  // a character cut short
  EXPECT_EQ(i, s.size());
}

TEST(WithoutControls, DropsC0AndC1ControlsAndReplacesInvalidBytes) {
  EXPECT_EQ(without_controls("a\x01" "b\tc\x7f\u0085d\u009f\u00a0e"), "abcd\u00a0e");
  EXPECT_EQ(without_controls("x\xffy"), "x\uFFFDy");
  EXPECT_EQ(without_controls("\x1b[31m"), "[31m");
  EXPECT_EQ(without_controls(""), "");
}

TEST(Utf8, SequenceLengthFromTheLeadByte) {
  const std::pair<unsigned char, std::size_t> cases[] = {
      {0x00, 1}, {'a', 1}, {0x7f, 1}, {0x80, 0}, {0xbf, 0}, {0xc0, 0}, {0xc1, 0}, {0xc2, 2},
      {0xdf, 2}, {0xe0, 3}, {0xef, 3}, {0xf0, 4}, {0xf4, 4}, {0xf5, 0}, {0xff, 0},
  };
  for (const auto& [lead, want] : cases) EXPECT_EQ(utf8_sequence_length(lead), want) << int(lead);
}

// Pieces cut anywhere, within characters and within invalid runs, come out
// exactly as utf8_lossy makes the whole.
TEST(Utf8LossyStream, PiecesCutAnywhereComeOutAsTheWhole) {
  const std::vector<std::string> texts = {
      "a\u00e9\u20ac\U0001F600z", "x\xf0\x9f\x98z", "\xe2\x82(", "\xc0\xaf\xed\xa0\x80",
      "\xf0\x9f\x98", "ab\xe2", "\xff\xfe\xe2\x82\xac\xf4\x90\x80\x80", ""};
  for (const auto& text : texts) {
    // Every way to cut it in three.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); ++j) {
        Utf8LossyStream stream;
        std::string out;
        out += stream.add(std::string_view(text).substr(0, i));
        out += stream.add(std::string_view(text).substr(i, j - i));
        out += stream.add(std::string_view(text).substr(j));
        out += stream.finish();
        EXPECT_EQ(out, utf8_lossy(text)) << "cut at " << i << " and " << j;
      }
    }
  }
}

}  // namespace
}  // namespace quarlo
