// Prompt details: the options, roles, subjects and diffs a detected prompt
// yields, the display text cleaning, the written form, and the two checks
// against the attention store (the detail of the notified prompt, a reply
// matched once).
#include "attention/prompt_detail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "attention/attention.h"
#include "attention/notifier.h"
#include "server/app_state.h"
#include "support/fake_time.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using R = OptionRole;

std::string lines_of(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

PromptDetail detail_of(const std::string& text) {
  auto d = detect_prompt(text, kScreenWindowLines);
  EXPECT_TRUE(d) << text;
  if (!d) return {};
  return prompt_detail(text, *d, "0123456789abcdef");
}

std::vector<PromptOption> opts(std::initializer_list<PromptOption> o) { return o; }

TEST(PromptDetail, OptionsOfEachLayout) {
  const std::string keys_line = "Allow (a)   Allow for session (s)   Deny (d)";
  const struct {
    const char* name;
    std::string text;
    std::vector<PromptOption> want;
  } cases[] = {
      {"(yes/no)", lines_of({"Continue with the upgrade? (yes/no)"}),
       opts({{"yes\r", "Yes", R::kAllow}, {"no\r", "No", R::kDeny}})},
      {"[y/N]", lines_of({"log", "Overwrite config? [y/N]"}),
       opts({{"y\r", "Yes", R::kAllow}, {"n\r", "No", R::kDeny}})},
      {"all and skip all", lines_of({"Replace a.txt? (y/n) (a)ll (s)kip all"}),
       opts({{"y\r", "Yes", R::kAllow},
             {"n\r", "No", R::kDeny},
             {"a\r", "All", R::kAlways},
             {"s\r", "Skip all", R::kNone}})},
      {"don't ask again, typographic apostrophe",
       lines_of({"Run it? (y/n) (d)on\u2019t ask again"}),
       opts({{"y\r", "Yes", R::kAllow}, {"n\r", "No", R::kDeny},
             {"d\r", "Don't ask again", R::kNone}})},
      {"allow once and reject: only Reject",
       lines_of({"Permission required", "Edit file /tmp/x", "Allow once   Always allow   Reject", "esc"}),
       opts({{"\x1b", "Reject", R::kDeny}})},
      {"permission keys",
       lines_of({"\u25b3 Permission required to run bash", "  $ ls /tmp", keys_line}),
       opts({{"a", "Allow", R::kAllow}, {"s", "Allow for session", R::kAlways}, {"d", "Deny", R::kDeny}})},
      {"key hints dropped, three roles",
       lines_of({"Do you want to make this edit to main.cpp?", "\u276f 1. Yes",
                 "  2. Yes, allow all edits during this session (shift+tab)",
                 "  3. No, and tell the agent what to do differently (esc)"}),
       opts({{"1", "Yes", R::kAllow},
             {"2", "Yes, allow all edits during this session", R::kAlways},
             {"3", "No, and tell the agent what to do differently", R::kDeny}})},
      {"ctrl and single-letter hints",
       lines_of({"Do you want to proceed?", "1. Yes (ctrl+e)", "2. No (x)"}),
       opts({{"1", "Yes", R::kAllow}, {"2", "No", R::kDeny}})},
      {"a wrapped label joined with one space",
       lines_of({"Do you want to proceed?", "\u276f 1. Yes", "  2. No, and tell the agent what",
                 "     to do instead"}),
       opts({{"1", "Yes", R::kAllow}, {"2", "No, and tell the agent what to do instead", R::kDeny}})},
      {"kind menu: no roles",
       lines_of({"Which model would you like to use?", "1. Large", "2. Small", "3. No model"}),
       opts({{"1", "Large", R::kNone}, {"2", "Small", R::kNone}, {"3", "No model", R::kNone}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail_of(c.text).options, c.want);
  }
}

TEST(PromptDetail, SubjectsAndDiffs) {
  const std::string top = "\u256d" + std::string() + [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "\u2500";
    return s;
  }() + "\u256e";
  const std::string menu = lines_of({"\u2502 Do you want to proceed?", "\u2502 \u276f 1. Yes", "\u2502   2. No"});
  const struct {
    const char* name;
    std::string text;
    std::optional<PromptSubject> subject;
  } cases[] = {
      {"a box: title, empty line, command",
       lines_of({top, "\u2502 Bash command", "\u2502", "\u2502   npm run build", "\u2502"}) + menu,
       PromptSubject{SubjectType::kText, "npm run build"}},
      {"a box with a single paragraph: none",
       lines_of({top, "\u2502 Bash command", "\u2502   npm run build", "\u2502"}) + menu, std::nullopt},
      {"$ between question and options",
       lines_of({"Do you want to run this?", "$ ls", "1. Yes", "2. No"}),
       PromptSubject{SubjectType::kCommand, "ls"}},
      {"a permission dialog's path",
       lines_of({"Permission required", "Path: /tmp/x", "Allow once   Always allow   Reject"}),
       PromptSubject{SubjectType::kFile, "/tmp/x"}},
      {"a permission dialog's command",
       lines_of({"\u25b3 Permission required to run bash", "  $ ls /tmp",
                 "Allow (a)   Allow for session (s)   Deny (d)"}),
       PromptSubject{SubjectType::kCommand, "ls /tmp"}},
      {"a permission dialog's tool word",
       lines_of({"Permission required", "\u2192 Edit src/a.cpp", "Allow once   Always allow   Reject"}),
       PromptSubject{SubjectType::kFile, "src/a.cpp"}},
      {"a yes/no line: none", lines_of({"$ rm -rf build", "Delete it? (y/n)"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = detail_of(c.text);
    EXPECT_EQ(d.subject, c.subject);
    EXPECT_FALSE(d.diff);
  }

  // An edit whose box holds 300 lines between two dashed rules.
  std::string dashed;
  for (int i = 0; i < 40; ++i) dashed += "\u254c";
  std::string rule;
  for (int i = 0; i < 40; ++i) rule += "\u2500";
  std::string edit = lines_of({rule, "Edit file", "src/main.cpp", dashed});
  std::string want_diff;
  for (int i = 0; i < 300; ++i) {
    const std::string line = std::to_string(i + 1) + " + int value_" + std::to_string(i) + " = 0;";
    edit += line + "\n";
    if (i < 200) want_diff += (i ? "\n" : "") + line;
  }
  edit += lines_of({dashed, "Do you want to make this edit to main.cpp?", "\u276f 1. Yes",
                    "  2. Yes, allow all edits during this session (shift+tab)", "  3. No (esc)"});
  auto d = detail_of(edit);
  ASSERT_TRUE(d.diff);
  EXPECT_EQ(*d.diff, want_diff);
  EXPECT_EQ(d.subject, (PromptSubject{SubjectType::kFile, "src/main.cpp"}));
}

TEST(PromptDetail, QuestionsAndSubjectsHoldNoControlsAndAtMost2000Characters) {
  // A menu's question line is taken whole, not cut at 120 characters.
  const std::string long_q = std::string(150, 'w') + " Do you want to proceed?";
  EXPECT_EQ(detail_of(lines_of({long_q, "1. Yes", "2. No"})).question, long_q);
  // A BEL in a question taken from its line, and in one taken from the
  // detection (a dialog's title).
  EXPECT_EQ(detail_of(lines_of({"Do you want\a to proceed?", "1. Yes", "2. No"})).question,
            "Do you want to proceed?");
  EXPECT_EQ(detail_of(lines_of({"Why did it\a fail?", "Enter your response", "enter to submit"}))
                .question,
            "Why did it fail?");
  auto big = detail_of(lines_of({"Do you want to run this?", "$ " + std::string(3000, 'x'), "1. Yes", "2. No"}));
  ASSERT_TRUE(big.subject);
  EXPECT_EQ(big.subject->value, std::string(2000, 'x'));

  EXPECT_EQ(sanitize_display_text("a\x01\tb\nc\x7f\xc2\x85\xc2\x9f" "d\u00e9"), "ab\ncd\u00e9");
  EXPECT_EQ(sanitize_display_text(std::string(1999, 'a') + "\u00e9\u00e9"), std::string(1999, 'a') + "\u00e9");
}

TEST(PromptDetail, WrittenInDeclaredOrder) {
  auto d = detail_of(lines_of({"Do you want to proceed?", "\u276f 1. Yes", "  2. No"}));
  EXPECT_EQ(prompt_detail_json(d).dump(),
            R"({"promptId":"0123456789abcdef","kind":"menu_yes","question":"Do you want to proceed?","options":[{"key":"1","label":"Yes","role":"allow"},{"key":"2","label":"No","role":"deny"}]})");
  PromptDetail full{"0123456789abcdef", PromptKind::kMenu, "q?", {{"1", "x", R::kNone}},
                    PromptSubject{SubjectType::kFile, "/a"}, "+b"};
  EXPECT_EQ(prompt_detail_json(full).dump(),
            R"({"promptId":"0123456789abcdef","kind":"menu","question":"q?","subject":{"type":"file","value":"/a"},"diff":"+b","options":[{"key":"1","label":"x"}]})");
}

// ---- against the store ----

const std::string kMenu = lines_of({"Bash command", "  make test", "Do you want to proceed?",
                                    "\u276f 1. Yes", "  2. No"});
const std::string kOther = lines_of({"Edit file", "  a.txt", "Do you want to overwrite it?",
                                     "\u276f 1. Yes", "  2. No"});

class PromptDetailStore : public testing::Test {
 protected:
  void make(bool capture) {
    AppStateOptions o;
    o.clocks = time_.clocks();
    state_ = std::make_shared<AppState>("admin-token-detail-0000000001", DeviceTable{}, std::move(o));
    AttentionHooks hooks;
    if (capture)
      hooks.capture = [this](std::string_view) -> std::optional<std::string> {
        std::lock_guard lock(mu_);
        return screen_;
      };
    state_->attention = std::make_shared<AttentionStore>(time_.clocks(), std::move(hooks));
  }
  // Shows `text`, then lets the notifier notify it; its promptId.
  std::string notified(const std::string& text) {
    {
      std::lock_guard lock(mu_);
      screen_ = text;
    }
    attention_feed_output(*state_->attention, "s1", std::string("fake"), text);
    time_.advance(1200ms);
    auto events = evaluate_attention(*state_);
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? "" : events[0].prompt_id.value_or("");
  }
  void show(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    screen_ = std::move(text);
  }

  test::FakeTime time_;
  test::TempHome home_;
  test::SettingsEnv settings_;
  test::ScopedEnv off_{"QUARLO_KEEP_AWAKE", "off"};
  std::shared_ptr<AppState> state_;
  std::mutex mu_;
  std::optional<std::string> screen_;
};

TEST_F(PromptDetailStore, TheDetailOfTheNotifiedPromptWhileItIsShown) {
  make(true);
  EXPECT_FALSE(load_prompt_detail(*state_->attention, "s1"));  // no record
  const std::string id = notified(kMenu);
  auto d = load_prompt_detail(*state_->attention, "s1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->promptId, id);
  EXPECT_EQ(d->question, "Do you want to proceed?");
  EXPECT_EQ(d->options.size(), 2u);
  // Reading does not use the id up.
  EXPECT_TRUE(load_prompt_detail(*state_->attention, "s1"));
  // Another prompt on screen: nothing.
  show(kOther);
  EXPECT_FALSE(load_prompt_detail(*state_->attention, "s1"));
  // No screen: the stored tail, which still shows the notified menu.
  show(std::nullopt);
  EXPECT_TRUE(load_prompt_detail(*state_->attention, "s1"));
  // Answered: nothing.
  attention_note_user_input(*state_->attention, "s1");
  EXPECT_FALSE(load_prompt_detail(*state_->attention, "s1"));
}

TEST_F(PromptDetailStore, AReplyMatchesOnceAndOnlyWhileThePromptIsShown) {
  make(true);
  const std::string id = notified(kMenu);
  EXPECT_EQ(check_reply_prompt(*state_->attention, "s1", "ffffffffffffffff"), ReplyCheck::kChanged);
  EXPECT_EQ(check_reply_prompt(*state_->attention, "s2", id), ReplyCheck::kChanged);
  show(kOther);
  EXPECT_EQ(check_reply_prompt(*state_->attention, "s1", id), ReplyCheck::kChanged);
  show(kMenu);
  EXPECT_EQ(check_reply_prompt(*state_->attention, "s1", id), ReplyCheck::kMatched);
  EXPECT_EQ(check_reply_prompt(*state_->attention, "s1", id), ReplyCheck::kChanged);
}

// Two replies naming the same prompt at once: exactly one is matched.
TEST_F(PromptDetailStore, RacingRepliesMatchOnce) {
  make(true);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A fresh prompt each round: the screen goes quiet, then shows it again.
    attention_feed_output(*state_->attention, "s1", std::string("fake"),
                          std::string(20, '\n') + "working\n");
    show(std::string("working\n"));
    time_.advance(1200ms);
    (void)evaluate_attention(*state_);
    const std::string id = notified(kMenu);
    std::atomic<int> matched{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 2; ++i)
      racers.emplace_back([&] {
        if (check_reply_prompt(*state_->attention, "s1", id) == ReplyCheck::kMatched) ++matched;
      });
    for (auto& t : racers) t.join();
    EXPECT_EQ(matched.load(), 1);
  }
}

TEST_F(PromptDetailStore, WithoutCaptureTheTailDecides) {
  make(false);
  const std::string id = notified(kMenu);
  ASSERT_TRUE(load_prompt_detail(*state_->attention, "s1"));
  EXPECT_EQ(check_reply_prompt(*state_->attention, "s1", id), ReplyCheck::kMatched);
}

}  // namespace
}  // namespace quarlo
