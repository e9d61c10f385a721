// The attention store with a clock the test moves: what output, redraw
// warnings, user input, looks and exits do to a session's record, the state
// clients see, and many threads at once.
#include "attention/attention.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/request_auth.h"
#include "lib/utf8.h"
#include "live/hub.h"
#include "support/fake_time.h"
#include "support/session_hosts.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kStart = test::FakeTime::kStartWallMs;

class AttentionStoreTest : public testing::Test {
 protected:
  // A store without hooks, or with a capture hook that sees no screen.
  std::unique_ptr<AttentionStore> make(bool with_capture) {
    AttentionHooks hooks;
    if (with_capture) hooks.capture = [](std::string_view) { return std::optional<std::string>(); };
    return std::make_unique<AttentionStore>(time_.clocks(), std::move(hooks));
  }
  // A copy of the session's record (it must exist).
  static AttentionRecord record(AttentionStore& s, std::string_view id) {
    std::lock_guard lock(s.records_mu);
    auto it = s.records.find(id);
    EXPECT_NE(it, s.records.end()) << id;
    return it == s.records.end() ? AttentionRecord{} : it->second;
  }
  template <class F>
  static void edit(AttentionStore& s, std::string_view id, F f) {
    std::lock_guard lock(s.records_mu);
    f(s.records.at(std::string(id)));
  }
  static std::optional<MonoTime> next_check(AttentionStore& s) {
    std::lock_guard lock(s.next_check_mu);
    return s.next_check;
  }
  // Takes the kept wake-up, if one was raised.
  static bool woken(AttentionStore& s) { return s.wake.wait_for(0ms); }

  test::FakeTime time_;
};

TEST_F(AttentionStoreTest, OutputSoonAfterARedrawWarningIsNotCounted) {
  auto s = make(true);
  attention_note_output(*s, "s1");
  const MonoTime t0 = time_.mono();
  EXPECT_EQ(record(*s, "s1").ignore_output_until, t0 + 1500ms);
  time_.advance(1499ms);
  attention_feed_output(*s, "s1", std::string("claude"), "redrawn screen");
  auto r = record(*s, "s1");
  EXPECT_EQ(r.output_bytes, 0u);
  EXPECT_FALSE(r.busy_since);
  EXPECT_EQ(r.tail, "redrawn screen");
  EXPECT_EQ(r.last_output, time_.mono());
  EXPECT_EQ(r.last_visible_output, time_.mono());
  EXPECT_EQ(r.agent, "claude");
  // From 1.5 s on, output counts again.
  time_.advance(1ms);
  attention_feed_output(*s, "s1", std::nullopt, "work");
  r = record(*s, "s1");
  EXPECT_EQ(r.output_bytes, 4u);
  EXPECT_EQ(r.busy_since, time_.mono());
  EXPECT_EQ(r.agent, "claude");  // no agent given: the known one stays
}

TEST_F(AttentionStoreTest, EscapeSequencesOnlyCountTheirBytes) {
  for (bool hook : {true, false}) {
    SCOPED_TRACE(hook ? "with a capture hook" : "without hooks");
    auto s = make(hook);
    attention_feed_output(*s, "s1", std::nullopt, "Do you want to proceed?\n1. Yes\n2. No\n");
    if (!hook) attention_feed_output(*s, "s1", std::nullopt, "\xe2\xa0\x8b");  // caches the prompt
    const auto before = record(*s, "s1");
    const std::string escapes = "\x1b[2K\x1b[1;1H\x1b]0;title\x07\r";
    attention_feed_output(*s, "s1", std::nullopt, escapes);
    const auto after = record(*s, "s1");
    EXPECT_EQ(after.tail, before.tail);
    EXPECT_EQ(after.detection, before.detection);
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.output_bytes, before.output_bytes + escapes.size());
  }
}

TEST_F(AttentionStoreTest, OutputWithoutLettersLeavesAShownPromptAlone) {
  const std::string menu = "Do you want to proceed?\n1. Yes\n2. No\n";
  const std::string spinner = "\r\xe2\xa0\x8b 12";  // a Braille spinner and a counter

  // With a capture hook: the notifier's cached summary is kept and nothing moves.
  auto s = make(true);
  attention_feed_output(*s, "s1", std::nullopt, menu);
  PromptSummary shown{"Do you want to proceed?", "fp", "", PromptKind::kMenuYes};
  edit(*s, "s1", [&](AttentionRecord& r) { r.detection = shown; });
  time_.advance(5s);
  const auto before = record(*s, "s1");
  const auto check_before = next_check(*s);
  (void)woken(*s);
  attention_feed_output(*s, "s1", std::nullopt, spinner);
  auto r = record(*s, "s1");
  EXPECT_EQ(r.detection, CachedDetection(shown));
  EXPECT_EQ(r.last_output, before.last_output);
  EXPECT_EQ(next_check(*s), check_before);
  EXPECT_FALSE(woken(*s));
  EXPECT_EQ(r.generation, before.generation);

  // Without hooks: the feed detects afresh over the tail and keeps the prompt.
  auto plain = make(false);
  attention_feed_output(*plain, "s1", std::nullopt, menu);
  EXPECT_EQ(record(*plain, "s1").detection, CachedDetection(DetectionUnchecked{}));
  time_.advance(5s);
  const auto first = record(*plain, "s1").last_output;
  attention_feed_output(*plain, "s1", std::nullopt, spinner);
  r = record(*plain, "s1");
  ASSERT_TRUE(std::holds_alternative<PromptSummary>(r.detection));
  EXPECT_EQ(std::get<PromptSummary>(r.detection).question, "Do you want to proceed?");
  EXPECT_EQ(std::get<PromptSummary>(r.detection).kind, PromptKind::kMenuYes);
  EXPECT_EQ(r.last_output, first);

  // The detection looks at the last 18 lines of the tail only.
  auto far = make(false);
  std::string text = "Do you want to proceed?\n";
  for (int i = 0; i < 18; ++i) text += std::to_string(i + 1 > 2 ? 0 : i + 1) + ". option\n";
  attention_feed_output(*far, "s1", std::nullopt, text);
  time_.advance(1s);
  attention_feed_output(*far, "s1", std::nullopt, spinner);
  r = record(*far, "s1");
  EXPECT_EQ(r.detection, CachedDetection(DetectionNone{}));
  EXPECT_EQ(r.last_output, time_.mono());  // no prompt: a quiet change
}

TEST_F(AttentionStoreTest, TailKeepsTheLast4000Characters) {
  auto s = make(true);
  std::string text;
  for (int i = 0; i < 5000; ++i) append_utf8(text, i % 2 ? U'\u00e9' : static_cast<char32_t>('a' + i % 26));
  attention_feed_output(*s, "s1", std::nullopt, text);
  auto r = record(*s, "s1");
  auto chars = utf8_code_points(r.tail);
  ASSERT_TRUE(chars);
  EXPECT_EQ(chars->size(), 4000u);
  EXPECT_TRUE(text.ends_with(r.tail));
  // Small chunks add up to the same cut.
  auto t = make(true);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = std::min<std::size_t>(7, text.size() - i);
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    attention_feed_output(*t, "s1", std::nullopt, std::string_view(text).substr(i, n));
    i += n;
  }
  EXPECT_EQ(record(*t, "s1").tail, r.tail);
}

TEST_F(AttentionStoreTest, NextCheckOnlyMovesEarlier) {
  auto s = make(true);
  attention_feed_output(*s, "s1", std::nullopt, "hello");
  EXPECT_EQ(next_check(*s), time_.mono() + 1200ms);
  EXPECT_TRUE(woken(*s));
  // Something earlier is due already: a later time changes nothing and wakes no one.
  {
    std::lock_guard lock(s->next_check_mu);
    s->next_check = time_.mono() + 100ms;
  }
  time_.advance(50ms);
  attention_feed_output(*s, "s1", std::nullopt, "more");
  EXPECT_EQ(next_check(*s), time_.mono() + 50ms);
  EXPECT_FALSE(woken(*s));
  // A later check is pulled in, with a wake-up.
  {
    std::lock_guard lock(s->next_check_mu);
    s->next_check = time_.mono() + 5s;
  }
  attention_feed_output(*s, "s1", std::nullopt, "again");
  EXPECT_EQ(next_check(*s), time_.mono() + 1200ms);
  EXPECT_TRUE(woken(*s));
}

TEST_F(AttentionStoreTest, SessionStates) {
  auto s = make(true);
  EXPECT_EQ(attention_session_state(*s, "unknown"), (SessionState{"idle", kStart, {}, {}}));

  // 400 bytes of a shell: running only after a 10 s busy span.
  const std::string half(200, 'x');
  attention_feed_output(*s, "sh", std::string("shell"), half);
  time_.advance(9s);
  attention_feed_output(*s, "sh", std::string("shell"), half);
  EXPECT_EQ(attention_session_state(*s, "sh"), (SessionState{"idle", kStart + 9000, {}, {}}));
  time_.advance(1s);
  attention_feed_output(*s, "sh", std::string("shell"), "x");
  EXPECT_EQ(attention_session_state(*s, "sh"), (SessionState{"running", kStart, {}, {}}));

  // Any other agent runs from 400 bytes on; 399 are not enough.
  attention_feed_output(*s, "a", std::string("fake"), std::string(399, 'y'));
  EXPECT_EQ(attention_session_state(*s, "a").state, "idle");
  time_.advance(2s);
  attention_feed_output(*s, "a", std::string("fake"), "y");
  EXPECT_EQ(attention_session_state(*s, "a"), (SessionState{"running", kStart + 10000, {}, {}}));

  // A notified, unanswered prompt: waiting with its kind and id.
  edit(*s, "a", [](AttentionRecord& r) {
    r.prompt_notified = true;
    r.prompt_since_ms = 1234;
    r.kind = PromptKind::kMenuYes;
    r.prompt_id = "0123456789abcdef";
  });
  EXPECT_EQ(attention_session_state(*s, "a"),
            (SessionState{"waiting", 1234, PromptKind::kMenuYes, "0123456789abcdef"}));
  // Answered: no longer waiting.
  edit(*s, "a", [](AttentionRecord& r) { r.counter_at_answer = 0; });
  EXPECT_EQ(attention_session_state(*s, "a").state, "running");

  // Done, until looked at; then idle since the look.
  edit(*s, "a", [](AttentionRecord& r) {
    r.output_bytes = 0;
    r.done_at_ms = 5555;
  });
  EXPECT_EQ(attention_session_state(*s, "a"), (SessionState{"done", 5555, {}, {}}));
  time_.advance(3s);
  EXPECT_TRUE(attention_mark_seen(*s, "a"));
  EXPECT_FALSE(attention_mark_seen(*s, "a"));
  EXPECT_FALSE(attention_mark_seen(*s, "nobody"));
  EXPECT_EQ(attention_session_state(*s, "a"), (SessionState{"idle", kStart + 15000, {}, {}}));
  // Later output makes the idle time that of the output.
  time_.advance(4s);
  attention_feed_output(*s, "a", std::nullopt, "z");
  EXPECT_EQ(attention_session_state(*s, "a"), (SessionState{"idle", kStart + 19000, {}, {}}));
}

TEST_F(AttentionStoreTest, StateJsonByteForByte) {
  EXPECT_EQ((SessionState{"waiting", 1700000000000, PromptKind::kMenuYes, "0123456789abcdef"})
                .to_json()
                .dump(),
            R"({"state":"waiting","since":1700000000000,"promptKind":"menu_yes","promptId":"0123456789abcdef"})");
  EXPECT_EQ((SessionState{"done", 17, {}, {}}).to_json().dump(), R"({"state":"done","since":17})");
  EXPECT_EQ((SessionState{"idle", 0, {}, {}}).to_json().dump(), R"({"state":"idle","since":0})");

  const std::pair<AttentionKind, std::string_view> kinds[] = {
      {AttentionKind::kNeedsInput, "needs_input"}, {AttentionKind::kDone, "done"},
      {AttentionKind::kExit, "exit"}};
  for (auto [k, text] : kinds) EXPECT_EQ(attention_kind_json(k), text);
  const std::pair<PromptKind, std::string_view> prompts[] = {
      {PromptKind::kYesno, "yesno"},
      {PromptKind::kMenu, "menu"},
      {PromptKind::kMenuYes, "menu_yes"},
      {PromptKind::kMenuAllowAlways, "menu_allow_always"},
      {PromptKind::kText, "text"}};
  for (auto [k, text] : prompts) EXPECT_EQ(prompt_kind_json(k), text);
}

TEST_F(AttentionStoreTest, ExitQueuesAnEventWithOrWithoutARecord) {
  auto s = make(true);
  attention_feed_output(*s, "s2", std::nullopt, "bye");
  (void)woken(*s);
  attention_session_exited(*s, "s1");
  attention_session_exited(*s, "s2");
  EXPECT_TRUE(woken(*s));
  std::lock_guard lock(s->events_mu);
  ASSERT_EQ(s->events.size(), 2u);
  EXPECT_EQ(s->events[0], (AttentionEvent{"s1", "s1 exited", "session ended", std::nullopt,
                                          AttentionKind::kExit, std::nullopt}));
  EXPECT_EQ(s->events[1].session_id, "s2");
  std::lock_guard records(s->records_mu);
  EXPECT_TRUE(s->records.empty());
}

TEST_F(AttentionStoreTest, UserInputAnswersANotifiedPrompt) {
  auto s = make(true);
  attention_note_user_input(*s, "nobody");
  {
    std::lock_guard lock(s->records_mu);
    EXPECT_TRUE(s->records.empty());
  }
  attention_note_output(*s, "s1");
  attention_feed_output(*s, "s1", std::nullopt, std::string(450, 'x'));
  edit(*s, "s1", [](AttentionRecord& r) {
    r.prompt_notified = true;
    r.prompt_fingerprint = "above|body";
    r.prompt_preceding = "text";
    r.done_at_ms = 99;
    r.busy_since = MonoTime{};
    r.output_bytes = 450;
  });
  time_.advance(2s);
  (void)woken(*s);
  attention_note_user_input(*s, "s1");
  EXPECT_TRUE(woken(*s));
  auto r = record(*s, "s1");
  EXPECT_EQ(r.answered_prompt, (std::pair<std::string, std::string>{"above|body", "text"}));
  EXPECT_EQ(r.counter_at_answer, 450u);
  EXPECT_TRUE(r.prompt_notified);
  EXPECT_TRUE(r.engaged);
  EXPECT_FALSE(r.done_at_ms);
  EXPECT_EQ(r.done_seen_ms, kStart + 2000);
  EXPECT_FALSE(r.busy_since);
  EXPECT_FALSE(r.ignore_output_until);

  // Without a capture hook, typing clears the prompt instead.
  auto plain = make(false);
  attention_feed_output(*plain, "s1", std::nullopt, "x");
  edit(*plain, "s1", [](AttentionRecord& r) {
    r.prompt_notified = true;
    r.prompt_fingerprint = "f";
    r.prompt_preceding = "p";
  });
  attention_note_user_input(*plain, "s1");
  r = record(*plain, "s1");
  EXPECT_FALSE(r.prompt_notified);
  EXPECT_FALSE(r.answered_prompt);
  EXPECT_FALSE(r.counter_at_answer);
}

// Threads feeding, typing, looking and reading 100 sessions at once, then
// ending them: every count adds up and nothing is left.
TEST_F(AttentionStoreTest, ManyThreadsAtOnce) {
  constexpr int kSessions = 100;
  constexpr int kChunks = 50;
  auto made = make(true);
  AttentionStore& store = *made;
  auto id = [](int i) { return "s" + std::to_string(i); };

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int c = 0; c < kChunks; ++c)
        for (int i = t; i < kSessions; i += 4)
          attention_feed_output(store, id(i), std::string("fake"), "chunk \u00e9 " + std::to_string(c));
    });
  threads.emplace_back([&] {
    for (int c = 0; c < kChunks; ++c)
      for (int i = 0; i < kSessions; ++i) {
        attention_note_user_input(store, id(i));
        (void)attention_mark_seen(store, id(i));
      }
  });
  std::atomic<bool> reading{true};
  threads.emplace_back([&] {
    while (reading)
      for (int i = 0; i < kSessions; ++i) {
        auto st = attention_session_state(store, id(i));
        ASSERT_TRUE(st.state == "idle" || st.state == "running") << st.state;
      }
  });
  for (int t = 0; t < 5; ++t) threads[static_cast<std::size_t>(t)].join();

  const std::size_t chunk_bytes = std::string("chunk \u00e9 0").size();
  {
    std::lock_guard lock(store.records_mu);
    ASSERT_EQ(store.records.size(), static_cast<std::size_t>(kSessions));
    for (const auto& [sid, r] : store.records) {
      // Chunks 0-9 have one digit, 10-49 two.
      EXPECT_EQ(r.output_bytes, 10 * chunk_bytes + 40 * (chunk_bytes + 1)) << sid;
      EXPECT_EQ(r.generation, static_cast<std::uint64_t>(kChunks)) << sid;
      EXPECT_TRUE(is_valid_utf8(r.tail)) << sid;
      EXPECT_EQ(r.agent, "fake");
    }
  }
  std::vector<std::thread> enders;
  for (int t = 0; t < 4; ++t)
    enders.emplace_back([&, t] {
      for (int i = t; i < kSessions; i += 4) attention_session_exited(store, id(i));
    });
  for (auto& e : enders) e.join();
  reading = false;
  threads.back().join();
  {
    std::lock_guard lock(store.records_mu);
    EXPECT_TRUE(store.records.empty());
  }
  std::lock_guard lock(store.events_mu);
  EXPECT_EQ(store.events.size(), static_cast<std::size_t>(kSessions));
}

// ---- the daemon's own wiring, against real session hosts ----

// An agent that says it is ready, prints 500 bytes when given a line and
// ends at the next line.
constexpr const char* kFakeAgent =
    "echo ready\n"
    "read line\n"
    "i=0; while [ $i -lt 10 ]; do printf 'fake agent output line %02d, fifty bytes long, ok..\\n' $i;"
    " i=$((i+1)); done\n"
    "read line\n";

class AttentionWithHosts : public test::SessionHosts {
 protected:
  AttentionWithHosts() : SessionHosts({{"fake", kFakeAgent}}) {}

  static bool shows(SessionHub& hub, std::string_view text) {
    std::lock_guard lock(hub.backlog->mu);
    return backlog_to_vec(*hub.backlog).find(text) != std::string::npos;
  }
  // Typed as the session socket types it.
  void type(SessionHub& hub, std::string_view keys) {
    attention_note_user_input(*state_->attention, hub.id);
    ASSERT_TRUE(hub_write_input(hub, keys));
  }
  std::uint64_t counted(std::string_view id) {
    std::lock_guard lock(state_->attention->records_mu);
    auto it = state_->attention->records.find(id);
    return it == state_->attention->records.end() ? 0 : it->second.output_bytes;
  }
};

TEST_F(AttentionWithHosts, AViewedAgentRunsAndItsExitIsQueued) {
  start("f1", "fake");
  auto hub = view("f1");
  ASSERT_TRUE(hub);
  ASSERT_TRUE(test::wait_until([&] { return shows(*hub, "ready"); }));
  type(*hub, "go\r");
  ASSERT_TRUE(test::wait_until([&] {
    return attention_session_state(*state_->attention, "f1").state == "running";
  })) << counted("f1");
  // All 500 bytes (and the echo of the line typed) are counted.
  EXPECT_TRUE(test::wait_until([&] { return counted("f1") >= 500; })) << counted("f1");

  type(*hub, "end\r");
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(state_->attention->events_mu);
    return !state_->attention->events.empty();
  }));
  {
    std::lock_guard lock(state_->attention->events_mu);
    ASSERT_EQ(state_->attention->events.size(), 1u);
    EXPECT_EQ(state_->attention->events[0],
              (AttentionEvent{"f1", "f1 exited", "session ended", std::nullopt,
                              AttentionKind::kExit, std::nullopt}));
  }
  std::lock_guard lock(state_->attention->records_mu);
  EXPECT_FALSE(state_->attention->records.contains("f1"));
}

TEST_F(AttentionWithHosts, AShellPrintingAsMuchStaysIdle) {
  start("sh1", "shell");
  auto hub = view("sh1");
  ASSERT_TRUE(hub);
  type(*hub, "printf '%0500d\\n' 7\r");
  ASSERT_TRUE(test::wait_until([&] { return counted("sh1") >= 500; })) << counted("sh1");
  EXPECT_EQ(attention_session_state(*state_->attention, "sh1").state, "idle");
}

}  // namespace
}  // namespace quarlo
