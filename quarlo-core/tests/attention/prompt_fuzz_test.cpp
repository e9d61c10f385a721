// Random terminal text against the text cleaning and the prompt detector:
// nothing may crash, strip_ansi must give what the four removals give when
// done with the regular-expression engine, and the results must keep their
// shape. The seed is fixed so a failure repeats.
#include <gtest/gtest.h>

#include <random>

#include "attention/prompt_detection.h"
#include "attention/text_clean.h"
#include "lib/regex.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t below) { return below == 0 ? 0 : rng() % below; }

// Pieces that the cleaning and the rules react to, and ordinary text.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = {
      "\x1b", "\x1b[", "\x1b]", "\x1b\\", "\x1b[1;2m", "[", "]", "\x07", "\\", ";", "?", "0", "12", "m", "M", "=", ">", " ", "\r", "\n",
      "\r\n", "\t", "\x01", "\u00a0", "\u00e9", "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500",
      "\u254c\u254c\u254c\u254c\u254c\u254c\u254c\u254c", "\u2502", "\u25b3 ", "\u276f ",
      "\u280b", "\u00b7", "\u2733", "\U0001F916", "Do you want to proceed?", "1. Yes", "2. No",
      "3. No, and tell me", "2. Yes, don't ask again", "(y/n)", "[y/N]", "permission required",
      "Allow once Reject", "Allow (a) Deny (d)", "Enter your response", "Enter to submit",
      "\u2191/\u2193 to navigate", "esc to cancel", "Which one?", "words", "x"};
  return p;
}

std::string random_text(Rng& rng) {
  std::string s;
  std::size_t n = pick(rng, 80);
  for (std::size_t i = 0; i < n; ++i) {
    if (pick(rng, 8) == 0) {
      // A random character of any plane (surrogates become U+FFFD).
      append_utf8(s, static_cast<char32_t>(pick(rng, 0x110000)));
    } else {
      s += pieces()[pick(rng, pieces().size())];
    }
  }
  return s;
}

std::string random_bytes(Rng& rng) {
  std::string s(pick(rng, 200), '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// The four removals as the regular-expression engine does them.
std::string strip_ansi_by_regex(std::string_view text) {
  static const Regex csi(R"(\x1b\[[0-9;?]*[ -/]*[@-~])");
  static const Regex osc(R"(\x1b\][\s\S]*?(?:\x07|\x1b\\))");
  static const Regex two(R"(\x1b[@-Z\\-_])");
  static const Regex cr("\r");
  std::string s(text);
  for (const Regex* re : {&csi, &osc, &two, &cr}) {
    std::string out;
    std::size_t kept = 0;
    for (auto [at, len] : re->find_all(s)) {
      out.append(s, kept, at - kept);
      kept = at + len;
    }
    out.append(s, kept);
    s = std::move(out);
  }
  return s;
}

constexpr int kRounds = 4000;

TEST(AttentionFuzz, StripAnsiMatchesTheRegularExpressions) {
  Rng rng(0x5171A);
  for (int round = 0; round < kRounds; ++round) {
    std::string text = random_text(rng);
    ASSERT_EQ(strip_ansi(text), strip_ansi_by_regex(text)) << "round " << round;
    // Byte garbage is survived (the callers hand in UTF-8, but nothing may crash).
    std::string bytes = random_bytes(rng);
    std::string stripped = strip_ansi(bytes);
    EXPECT_EQ(stripped.find('\r'), std::string::npos);
  }
}

TEST(AttentionFuzz, NormalizedScreensKeepTheirShape) {
  Rng rng(0xC0FFEE);
  for (int round = 0; round < kRounds; ++round) {
    std::string text = pick(rng, 4) == 0 ? random_bytes(rng) : random_text(rng);
    std::string n = normalize_screen_text(text);
    SCOPED_TRACE(round);
    EXPECT_EQ(n.find_first_of("0123456789"), std::string::npos);
    EXPECT_FALSE(n.ends_with('\n'));
    EXPECT_EQ(normalize_screen_text(n), n);  // a second pass changes nothing
  }
}

TEST(AttentionFuzz, DetectionsPointInsideTheirLines) {
  Rng rng(0xDE7EC7);
  for (int round = 0; round < kRounds; ++round) {
    std::string text = pick(rng, 8) == 0 ? random_bytes(rng) : random_text(rng);
    std::size_t window = pick(rng, 70);
    auto d = detect_prompt(text, window);
    if (!d) continue;
    SCOPED_TRACE(round);
    EXPECT_LE(d->question_line, d->first_line);
    EXPECT_LE(d->first_line, d->end_line);
    EXPECT_LE(d->question.size(), 4 * kPromptQuestionChars);
    EXPECT_NE(d->fingerprint.find('|'), std::string::npos);
    EXPECT_TRUE(is_valid_utf8(d->question) || !is_valid_utf8(text));
  }
}

}  // namespace
}  // namespace quarlo
