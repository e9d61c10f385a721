// Prompt detection over plain screen text: the five rules, the preference
// for the last prompt, fingerprints and preceding text, and Unicode white
// space and case.
#include "attention/prompt_detection.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

struct Want {
  PromptKind kind;
  PromptLayout layout;
  std::string question;
  std::size_t question_line, first_line, end_line;
};

struct Case {
  const char* name;
  std::string text;
  std::optional<Want> want;
  std::size_t window = kTailWindowLines;
};

std::string lines_of(std::initializer_list<std::string> lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

std::string filler(int n, const char* word = "output line") {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(word) + " " + std::to_string(i) + "\n";
  return s;
}

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  auto got = detect_prompt(c.text, c.window);
  if (!c.want) {
    EXPECT_FALSE(got) << "found: " << got->question;
    return;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, c.want->kind);
  EXPECT_EQ(got->layout, c.want->layout);
  EXPECT_EQ(got->question, c.want->question);
  EXPECT_EQ(got->question_line, c.want->question_line);
  EXPECT_EQ(got->first_line, c.want->first_line);
  EXPECT_EQ(got->end_line, c.want->end_line);
}

using K = PromptKind;
using L = PromptLayout;

TEST(DetectPrompt, NumberedMenus) {
  const Case cases[] = {
      {"yes, yes and don't ask again, no: allow always",
       lines_of({"Bash command", "  rm -rf build", "Do you want to proceed?", "\u276f 1. Yes",
                 "  2. Yes, and don't ask again for rm commands",
                 "  3. No, and tell the agent what to do differently (esc)"}),
       Want{K::kMenuAllowAlways, L::kNumbered, "Do you want to proceed?", 2, 3, 5}},
      {"yes and no only",
       lines_of({"Do you want to proceed?", "\u276f 1. Yes", "  2. No"}),
       Want{K::kMenuYes, L::kNumbered, "Do you want to proceed?", 0, 1, 2}},
      {"three options, the second not an always label",
       lines_of({"Do you want to proceed?", "1. Yes", "2. Maybe", "3. No"}),
       Want{K::kMenuYes, L::kNumbered, "Do you want to proceed?", 0, 1, 3}},
      {"option 1 Cancel", lines_of({"Do you want to proceed?", "1. Cancel", "2. Yes"}),
       Want{K::kMenu, L::kNumbered, "Do you want to proceed?", 0, 1, 2}},
      {"plain numbered output", lines_of({"Steps:", "1. Install", "2. Build", "3. Test"}),
       std::nullopt},
      {"numbered list with a hint and a ? line",
       lines_of({"Which step first?", "1. Install", "2. Build", "Enter to select \u00b7 Esc to cancel"}),
       Want{K::kMenu, L::kNumbered, "Which step first?", 0, 1, 2}},
      {"numbered list with a hint and no ? line",
       lines_of({"Steps:", "1. Install", "2. Build", "\u2191/\u2193 to move"}),
       Want{K::kMenu, L::kNumbered, "Waiting for your choice", 1, 1, 2}},
      {"a ? line among the options does not count",
       lines_of({"Pick one", "1. Why?", "2. Because", "esc to cancel"}),
       Want{K::kMenu, L::kNumbered, "Waiting for your choice", 1, 1, 2}},
      {"numbers 1, 3, 2 take 1 and 2",
       lines_of({"Do you want to proceed?", "1. Yes", "3. Later", "2. No", "done"}),
       Want{K::kMenuYes, L::kNumbered, "Do you want to proceed?", 0, 1, 3}},
      {"a list from 2 is never a menu",
       lines_of({"Do you want to proceed?", "2. Yes", "3. No"}), std::nullopt},
      {"10 is no option", lines_of({"Do you want to proceed?", "1. Yes", "10. No"}), std::nullopt},
      {"markers before the number",
       lines_of({"Do you want to make this edit?", "\u203a 1. Yes", "\u25cf 2. No",
                 "> 3. Skip", "\u25cb 4. Always"}),
       Want{K::kMenuYes, L::kNumbered, "Do you want to make this edit?", 0, 1, 4}},
      {"options inside a box with border bars",
       lines_of({"\u2502 Do you want to overwrite?  \u2502", "\u2502 1) yes \u2502", "\u2502 2) no \u2502"}),
       Want{K::kMenuYes, L::kNumbered, "Do you want to overwrite?", 0, 1, 2}},
      {"the last question line before option 1 wins",
       lines_of({"Do you want A?", "Would you like to do B?", "1. Yes", "2. No"}),
       Want{K::kMenuYes, L::kNumbered, "Would you like to do B?", 1, 2, 3}},
      {"a question line after the options is not taken",
       lines_of({"1. Yes", "2. No", "Do you want to proceed?"}), std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

TEST(DetectPrompt, PermissionDialogs) {
  const std::string keys_line = "Allow (a)   Allow for session (s)   Deny (d)";
  const Case cases[] = {
      {"letters on the last line, triangle dropped",
       lines_of({"\u25b3 Permission required to run bash", "  $ ls /tmp", keys_line}),
       Want{K::kMenu, L::kPermissionKeys, "Permission required to run bash", 0, 0, 2}},
      {"allow once and reject",
       lines_of({"Permission required", "Edit file /tmp/x", "Allow once   Always allow   Reject",
                 "esc"}),
       Want{K::kMenu, L::kPermissionOnce, "Permission required", 0, 0, 2}},
      {"choices 12 lines below",
       "PERMISSION REQUIRED: write\n" + filler(11) + keys_line + "\n",
       Want{K::kMenu, L::kPermissionKeys, "PERMISSION REQUIRED: write", 0, 0, 12}},
      {"choices 13 lines below", "permission required\n" + filler(12) + keys_line + "\n",
       std::nullopt},
      {"choices fourth from the bottom",
       lines_of({"permission required", keys_line, "x", "y", "z"}), std::nullopt},
      {"dialog line last", lines_of({keys_line, "permission required"}), std::nullopt},
      {"only the lowest dialog line is tried",
       lines_of({"permission required A", keys_line, "permission required B", "nothing"}),
       std::nullopt},
      {"choice words split over two lines",
       lines_of({"permission required", "Allow once", "Reject"}), std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

TEST(DetectPrompt, TextEntryAndArrowMenus) {
  const Case cases[] = {
      {"response box under a question",
       lines_of({"How should the function be named?", "\u256d\u2500\u2500\u2500\u256e",
                 "\u2502 Enter your response \u2502", "\u2502 > \u2502",
                 "Enter to submit \u00b7 Esc to cancel"}),
       Want{K::kText, L::kTextEntry, "How should the function be named?", 0, 0, 4}},
      {"no question line: the request itself",
       lines_of({"Notes", "Type your answer below", "> ", "x", "enter to submit"}),
       Want{K::kText, L::kTextEntry, "Type your answer below", 1, 1, 4}},
      {"question five lines above the request is too far",
       lines_of({"Really?", "a", "b", "c", "d", "Enter your response", "Enter to submit"}),
       Want{K::kText, L::kTextEntry, "Enter your response", 5, 5, 6}},
      {"request seven lines above the hint",
       lines_of({"Enter your response", "1", "2", "3", "4", "5", "6", "Enter to submit"}),
       std::nullopt},
      {"hint fourth from the bottom",
       lines_of({"Enter your response", "Enter to submit", "a", "b", "c"}), std::nullopt},
      {"enter confirm at the start of a line",
       lines_of({"Name?", "Enter your response", "Enter confirm"}),
       Want{K::kText, L::kTextEntry, "Name?", 0, 0, 2}},
      {"arrow menu",
       lines_of({"Which model should run?", "  Sonnet", "  Opus",
                 "\u2191/\u2193 to navigate \u00b7 enter to select"}),
       Want{K::kMenu, L::kArrowMenu, "Which model should run?", 0, 0, 3}},
      {"arrow menu with a single choice", lines_of({"Which?", "  One", "\u2191\u2193 navigate"}),
       std::nullopt},
      {"arrow menu with a long choice",
       lines_of({"Which?", "  One", std::string(101, 'x'), "navigate \u00b7 enter"}),
       std::nullopt},
      {"arrow menu question more than ten lines up",
       "Which?\n" + filler(10) + "\u2191/\u2193 to navigate\n", std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

TEST(DetectPrompt, YesNoMarkersAndTheLastPrompt) {
  const std::string menu = lines_of({"Do you want to proceed?", "1. Yes", "2. No"});
  const Case cases[] = {
      {"[y/N] at the end", lines_of({"log", "Overwrite config? [y/N]"}),
       Want{K::kYesno, L::kYesNoMarker, "Overwrite config? [y/N]", 1, 1, 1}},
      {"parenthesised marker, trimmed but not cleaned", lines_of({"  | Continue (yes/no)  "}),
       Want{K::kYesno, L::kYesNoMarker, "| Continue (yes/no)", 0, 0, 0}},
      {"(y) alone", lines_of({"Retry (Y)"}), Want{K::kYesno, L::kYesNoMarker, "Retry (Y)", 0, 0, 0}},
      {"marker not on the last line", lines_of({"Overwrite? [y/N]", "Aborted."}), std::nullopt},
      {"a menu stays when only a marker follows", menu + "Also delete? (y/n)\n",
       Want{K::kMenuYes, L::kNumbered, "Do you want to proceed?", 0, 1, 2}},
      {"a later menu replaces an earlier one",
       menu + lines_of({"ran", "Do you want to overwrite it?", "1. Yes", "2. No"}),
       Want{K::kMenuYes, L::kNumbered, "Do you want to overwrite it?", 4, 5, 6}},
      {"a later dialog replaces a menu",
       menu + lines_of({"permission required", "Allow (a) Deny (d)"}),
       Want{K::kMenu, L::kPermissionKeys, "permission required", 3, 3, 4}},
      {"a later text prompt replaces a menu",
       menu + lines_of({"Why?", "Enter your response", "enter to submit"}),
       Want{K::kText, L::kTextEntry, "Why?", 3, 3, 5}},
      {"nothing at all", lines_of({"$ make", "ok"}), std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

TEST(DetectPrompt, WindowCountsNonEmptyLinesAndBoundsTheSearch) {
  const std::string menu = lines_of({"Do you want to proceed?", "1. Yes", "2. No"});
  // Blank and white-space lines do not count: the menu's lines are 0 to 2.
  check({"blank lines", "\n\n" + lines_of({"Do you want to proceed?", "   ", "1. Yes", "", "2. No"}),
         Want{K::kMenuYes, L::kNumbered, "Do you want to proceed?", 0, 1, 2}});
  // A question above the window is not seen, so the list alone is no menu.
  check({"question outside the window", menu, std::nullopt, 2});
  check({"question just inside", menu, Want{K::kMenuYes, L::kNumbered, "Do you want to proceed?", 0, 1, 2}, 3});
  // A text shorter than the window uses all its lines.
  check({"short text", menu, Want{K::kMenuYes, L::kNumbered, "Do you want to proceed?", 0, 1, 2}, 60});
}

TEST(DetectPrompt, QuestionIsCutAt120Characters) {
  std::string q = "Do you want to " + std::string(200, 'x') + "?";
  auto d = detect_prompt(lines_of({q, "1. Yes", "2. No"}), kTailWindowLines);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->question, q.substr(0, 120));
  std::string wide = "Do you want \u00e9" + std::string(150, 'e');
  d = detect_prompt(lines_of({wide, "1. Yes", "2. No"}), kTailWindowLines);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->question.size(), 121u);  // 120 characters, one of two bytes
}

TEST(DetectPrompt, UnicodeWhiteSpaceAndCase) {
  const std::string nbsp = "\u00a0";
  // A no-break space trims, separates a marker from its number and ends a label.
  check({"no-break spaces",
         lines_of({nbsp + "DO YOU WANT to go on?" + nbsp, nbsp + "\u276f" + nbsp + "1." + nbsp + "Yes" + nbsp,
                   "2." + nbsp + "No"}),
         Want{K::kMenuYes, L::kNumbered, "DO YOU WANT to go on?", 0, 1, 2}});
  check({"no-break space before a marker", lines_of({"Delete? (y/n)" + nbsp}),
         Want{K::kYesno, L::kYesNoMarker, "Delete? (y/n)", 0, 0, 0}});
  EXPECT_TRUE(is_affirmative_label(nbsp + "yes"));
}

TEST(PromptLabels, AffirmativeNegativeAndAlways) {
  for (const char* s : {"Yes", "yes", "  YES", "Allow", "yes, proceed", "Yes-please", "Yes!",
                        "Yes.", "Allow\u2014once", "allow all edits"})
    EXPECT_TRUE(is_affirmative_label(s)) << s;
  for (const char* s : {"Yesterday", "Allowed", "No", "", "y", "sure, yes"})
    EXPECT_FALSE(is_affirmative_label(s)) << s;
  for (const char* s : {"No", "no, and tell me", "NO.", "No-go"})
    EXPECT_TRUE(is_negative_label(s)) << s;
  for (const char* s : {"Nope", "None", "Yes"}) EXPECT_FALSE(is_negative_label(s)) << s;
  for (const char* s : {"Yes, always", "Yes, and don\u2019t ask again", "Do not ask again",
                        "Allow all", "Yes, accept edits", "auto-approve", "For this session"})
    EXPECT_TRUE(is_always_label(s)) << s;
  for (const char* s : {"Yes", "Ask again", "session"}) EXPECT_FALSE(is_always_label(s)) << s;
}

TEST(PromptHelpers, CleaningRulesAndLetters) {
  const std::pair<std::string, std::string> cleaned[] = {
      {"  \u2502 text \u2502  ", "text"},
      {"\u2503\u2502|x||", "x"},
      {"\u2502 \u2502 inner", "\u2502 inner"},  // only the outer run goes
      {"\u2502\u2502", ""},
      {"a | b", "a | b"},
  };
  for (const auto& [in, want] : cleaned) EXPECT_EQ(clean_prompt_line(in), want) << in;

  EXPECT_TRUE(is_rule_line("\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"));
  EXPECT_TRUE(is_rule_line("\u256d\u2500\u2500\u2500 Title \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256e"));
  EXPECT_FALSE(is_rule_line("\u2500\u2500\u2500\u2500\u2500\u2500\u2500"));  // seven
  EXPECT_FALSE(is_rule_line("\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500abc"));  // 8 of 11
  EXPECT_TRUE(is_rule_line("\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500ab"));    // 8 of 10
  EXPECT_TRUE(is_rule_line("\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500a"));   // 8 of 9
  EXPECT_TRUE(is_rule_line(" \u254c \u254c \u254c \u254c \u254c \u254c \u254c \u254c "));

  EXPECT_EQ(alnum_only("Yes, 2 caf\u00e9s \u2160 \u00b2 \u2500 \u280b!"), "Yes2caf\u00e9s\u2160\u00b2");
}

TEST(PromptFingerprint, AboveStopsAtSolidRulesAndKeeps120Characters) {
  auto fp = [](std::initializer_list<std::string> lines) {
    std::vector<std::string> v(lines);
    return prompt_fingerprint_text(v, v.size() - 2, v.size() - 1);
  };
  std::string rule, dashed;
  for (int i = 0; i < 10; ++i) {
    rule += "\u2500";
    dashed += "\u254c";
  }
  EXPECT_EQ(fp({"top", "middle 1", "Q?", "1. Yes"}), "topmiddle1|Q1Yes");
  EXPECT_EQ(fp({"secret", rule, "above", "Q?", "1. Yes"}), "above|Q1Yes");
  EXPECT_EQ(fp({"kept", dashed, "above", "Q?", "1. Yes"}), "keptabove|Q1Yes");
  // Lines are taken while fewer than 120 characters are collected, then the
  // last 120 are kept.
  std::string far(100, 'f'), near(50, 'n');
  std::string got = fp({"never", far, near, "Q?", "1. Yes"});
  EXPECT_EQ(got, std::string(70, 'f') + near + "|Q1Yes");
}

TEST(PromptFingerprint, SameMenuUnderAMovingSpinnerKeepsItsFingerprint) {
  const std::string menu = lines_of({"Do you want to proceed?", "\u276f 1. Yes", "  2. No"});
  auto a = detect_prompt("Running tests\n\u280b Thinking\n" + menu, 18);
  auto b = detect_prompt("Running tests\n\u2819 Thinking\n" + menu, 18);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->fingerprint, b->fingerprint);
  EXPECT_EQ(a->fingerprint, "RunningtestsThinking|Doyouwanttoproceed1Yes2No");
  // A change of letters within the 120 characters above changes it...
  auto c = detect_prompt("Running builds\n\u2819 Thinking\n" + menu, 18);
  ASSERT_TRUE(c);
  EXPECT_NE(a->fingerprint, c->fingerprint);
  // ...one further up does not.
  const std::string above = std::string(130, 'a') + "\n";
  auto d = detect_prompt("old\n" + above + menu, 60);
  auto e = detect_prompt("new\n" + above + menu, 60);
  ASSERT_TRUE(d && e);
  EXPECT_EQ(d->fingerprint, e->fingerprint);
  EXPECT_NE(d->preceding, e->preceding);
}

TEST(PromptFingerprint, PrecedingReachesTheFirstLineOfTheText) {
  std::string text = "first words\n" + filler(30) + "Do you want to proceed?\n1. Yes\n2. No\n";
  auto d = detect_prompt(text, kTailWindowLines);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->question_line, 31u);
  EXPECT_TRUE(d->preceding.starts_with("firstwordsoutputline0outputline1"));
  EXPECT_TRUE(d->preceding.ends_with("outputline29"));
  // The fingerprint's upper part is only the last 120 of them.
  auto bar = d->fingerprint.find('|');
  EXPECT_EQ(bar, 120u);
  EXPECT_TRUE(d->preceding.ends_with(d->fingerprint.substr(0, bar)));
}

}  // namespace
}  // namespace quarlo
