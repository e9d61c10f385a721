// The attention notifier's passes with a clock the test moves and hooks of
// the test's own: prompts notified once, answers, finished work and its
// holding back, content signatures, the admin attention list, and the
// keep-awake tick with a fake power back end.
#include "attention/notifier.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <regex>

#include "attention/attention_routes.h"
#include "attention/keep_awake_tick.h"
#include "attention/push_log.h"
#include "auth/request_auth.h"
#include "daemon/server.h"
#include "foundation/keep_awake.h"
#include "server/app_state.h"
#include "support/fake_time.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

// A power back end that remembers its calls and answers as told.
class FakeBackend final : public KeepAwakeBackend {
 public:
  struct Shared {
    std::mutex mu;
    Status next_acquire;
    PowerSource power = PowerSource::kAc;
    bool still_held = true;
    int acquires = 0, releases = 0, power_reads = 0, activity = 0;
  };
  explicit FakeBackend(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::string_view name() const override { return "fake"; }
  Status acquire() override {
    ++s_->acquires;
    return s_->next_acquire;
  }
  void release() override { ++s_->releases; }
  PowerSource power_source() override {
    ++s_->power_reads;
    return s_->power;
  }
  bool is_still_held() override { return s_->still_held; }
  void declare_activity() override { ++s_->activity; }

 private:
  std::shared_ptr<Shared> s_;
};

// What an agent shows above its question tells one prompt from another.
const std::string kMenu = "Bash command\n  make test\nDo you want to proceed?\n\u276f 1. Yes\n  2. No\n";
const std::string kOtherMenu =
    "Edit file\n  src/main.cpp\nDo you want to overwrite it?\n\u276f 1. Yes\n  2. No\n";

class NotifierTest : public testing::Test {
 protected:
  // A state whose store has a capture hook answering `screens_` (or none).
  void make(bool capture) {
    AppStateOptions o;
    o.clocks = time_.clocks();
    o.keep_awake_backend = std::make_unique<FakeBackend>(power_);
    state_ = std::make_shared<AppState>(kToken, DeviceTable{}, std::move(o));
    AttentionHooks hooks;
    if (capture) {
      hooks.capture = [this](std::string_view id) -> std::optional<std::string> {
        captures_++;
        // The hooks are only ever called with the records unlocked.
        if (!state_->attention->records_mu.try_lock()) {
          ++locked_calls_;
        } else {
          state_->attention->records_mu.unlock();
        }
        std::lock_guard lock(mu_);
        auto it = screens_.find(std::string(id));
        if (it == screens_.end()) return std::nullopt;
        return it->second;
      };
      hooks.size = [this](std::string_view) {
        std::lock_guard lock(mu_);
        return size_;
      };
      hooks.activity = [this](std::string_view) {
        std::lock_guard lock(mu_);
        return activity_;
      };
    }
    state_->attention = std::make_shared<AttentionStore>(time_.clocks(), std::move(hooks));
  }
  void screen(const std::string& id, std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    if (text) {
      screens_[id] = *text;
    } else {
      screens_.erase(id);
    }
  }
  std::vector<AttentionEvent> pass() { return evaluate_attention(*state_); }
  void feed(const std::string& id, std::string_view text, std::string agent = "fake") {
    attention_feed_output(*state_->attention, id, agent, text);
  }
  AttentionRecord record(const std::string& id) {
    std::lock_guard lock(state_->attention->records_mu);
    return state_->attention->records.at(id);
  }
  std::optional<MonoTime> next_check() {
    std::lock_guard lock(state_->attention->next_check_mu);
    return state_->attention->next_check;
  }

  static constexpr const char* kToken = "admin-token-notifier-000000001";
  test::FakeTime time_;
  test::TempHome home_;
  test::SettingsEnv settings_;
  std::shared_ptr<FakeBackend::Shared> power_ = std::make_shared<FakeBackend::Shared>();
  std::shared_ptr<AppState> state_;
  std::mutex mu_;
  std::map<std::string, std::string> screens_;
  std::optional<protocol::Size> size_;
  LocalActivity activity_;
  std::atomic<int> captures_{0};
  std::atomic<int> locked_calls_{0};
};

bool is_prompt_id(const std::optional<std::string>& id) {
  return id && std::regex_match(*id, std::regex("[0-9a-f]{16}"));
}

TEST_F(NotifierTest, ARecordIsEvaluated1200MsAfterItsLastVisibleOutput) {
  make(false);
  feed("s1", kMenu);
  const MonoTime visible = time_.mono();
  time_.advance(1100ms);
  // Output without letters moves only the last output.
  feed("s1", "\xe2\xa0\x8b 12");
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(record("s1").last_visible_output, visible);
  EXPECT_EQ(next_check(), visible + 1200ms);
  time_.advance(100ms);
  auto events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "s1 needs you");

  // A record that never had output is never evaluated.
  attention_note_output(*state_->attention, "s2");
  time_.advance(1h);
  EXPECT_TRUE(pass().empty());
  EXPECT_FALSE(record("s2").last_visible_output);
}

TEST_F(NotifierTest, APromptIsNotifiedOnceAndAgainOnlyWhenNew) {
  make(true);
  screen("s1", kMenu);
  feed("s1", kMenu);
  time_.advance(1200ms);
  auto events = pass();
  ASSERT_EQ(events.size(), 1u);
  const AttentionEvent e = events[0];
  EXPECT_EQ(e.session_id, "s1");
  EXPECT_EQ(e.title, "s1 needs you");
  EXPECT_EQ(e.body, "Do you want to proceed?");
  EXPECT_EQ(e.kind, AttentionKind::kNeedsInput);
  EXPECT_EQ(e.prompt_kind, PromptKind::kMenuYes);
  ASSERT_TRUE(is_prompt_id(e.prompt_id)) << e.prompt_id.value_or("");
  EXPECT_EQ(record("s1").prompt_id, e.prompt_id);
  // Later passes with the same prompt say nothing.
  for (int i = 0; i < 3; ++i) {
    time_.advance(5s);
    EXPECT_TRUE(pass().empty());
  }
  EXPECT_EQ(attention_session_state(*state_->attention, "s1").state, "waiting");

  // The user answers; the prompt stays while at most 399 bytes come and the
  // screen does not change.
  attention_note_user_input(*state_->attention, "s1");
  feed("s1", std::string(399, 'x'));
  time_.advance(1200ms);
  EXPECT_TRUE(pass().empty());
  EXPECT_NE(attention_session_state(*state_->attention, "s1").state, "waiting");
  // A new prompt: a new event with a new id.
  screen("s1", kOtherMenu);
  feed("s1", kOtherMenu);
  time_.advance(1200ms);
  events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body, "Do you want to overwrite it?");
  ASSERT_TRUE(is_prompt_id(events[0].prompt_id));
  EXPECT_NE(events[0].prompt_id, e.prompt_id);
  EXPECT_EQ(locked_calls_.load(), 0);
  EXPECT_GT(captures_.load(), 0);
}

TEST_F(NotifierTest, WithoutCaptureAnUnansweredPromptWaitsForAPassWithoutOne) {
  make(false);
  feed("s1", kMenu);
  time_.advance(1200ms);
  ASSERT_EQ(pass().size(), 1u);
  // Its text changes: still the notified prompt.
  feed("s1", kOtherMenu);
  time_.advance(1200ms);
  EXPECT_TRUE(pass().empty());
  // No prompt on the last 18 lines, then the menu again: notified anew.
  std::string work;
  for (int i = 0; i < 20; ++i) work += "compiling unit " + std::to_string(i) + "\n";
  feed("s1", work);
  time_.advance(1200ms);
  EXPECT_TRUE(pass().empty());
  EXPECT_FALSE(record("s1").prompt_notified);
  feed("s1", kMenu);
  time_.advance(1200ms);
  EXPECT_EQ(pass().size(), 1u);
}

TEST_F(NotifierTest, FinishedWorkOfAnAgentAndOfAShell) {
  make(false);
  // 400 bytes of an agent, then 30 s of quiet: one done.
  feed("a", std::string(400, 'w'));
  time_.advance(29s);
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(next_check(), time_.mono() + 1s);  // 30 s after the last output
  time_.advance(1s);
  auto events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (AttentionEvent{"a", "a is done", "fake finished and is waiting",
                                       std::nullopt, AttentionKind::kDone, std::nullopt}));
  EXPECT_EQ(attention_session_state(*state_->attention, "a").state, "done");
  time_.advance(1h);
  EXPECT_TRUE(pass().empty());  // no new output, no second done

  // 399 bytes are not enough.
  feed("b", std::string(399, 'w'));
  time_.advance(31s);
  EXPECT_TRUE(pass().empty());

  // A shell needs a busy span of at least 10 s.
  feed("sh", std::string(300, 'w'), "shell");
  time_.advance(9s);
  feed("sh", std::string(300, 'w'), "shell");
  time_.advance(31s);
  EXPECT_TRUE(pass().empty());
  feed("sh", std::string(300, 'w'), "shell");
  time_.advance(10s);
  feed("sh", std::string(300, 'w'), "shell");
  time_.advance(31s);
  events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "sh is done");
  EXPECT_EQ(events[0].body, "finished and waiting");
}

TEST_F(NotifierTest, ASecondDoneWithin600SecondsIsHeldBack) {
  make(false);
  auto burst = [&] {
    feed("s1", std::string(400, 'w'));
    time_.advance(30s);
    return pass();
  };
  ASSERT_EQ(burst().size(), 1u);
  const MonoTime first = time_.mono();
  EXPECT_TRUE(burst().empty());
  EXPECT_TRUE(record("s1").done_deferred);
  EXPECT_EQ(next_check(), first + 600s);
  log_held_back_dones(*state_->attention);
  std::ifstream log(push_log_path());
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\{"devices":0,"kind":"done","outcome":"suppressed","session":"s1","ts":"[0-9T:Z-]{20}"\})")))
      << line;
  // The first check after the 600 s sends it.
  time_.advance(first + 600s - time_.mono() - 1s);
  EXPECT_TRUE(pass().empty());
  time_.advance(1s);
  auto late = pass();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].kind, AttentionKind::kDone);

  // Typed or answered since: a substantial done goes at once.
  feed("s1", std::string(400, 'w'));
  attention_note_user_input(*state_->attention, "s1");
  feed("s1", std::string(400, 'w'));
  time_.advance(30s);
  EXPECT_EQ(pass().size(), 1u);
}

TEST_F(NotifierTest, WithCaptureADoneNeedsAChangedScreenAndAReflowIsNoChange) {
  make(true);
  size_ = protocol::Size{80, 24};
  std::string page;
  for (int i = 0; i < 6; ++i) page += "Edited file number " + std::to_string(i) + " of the project\n";
  screen("s1", page + "> ");
  feed("s1", std::string(400, 'w'));
  time_.advance(30s);
  ASSERT_EQ(pass().size(), 1u);  // no baseline yet: changed

  // The same screen after more work: no done. (600 s later, so no holding back.)
  time_.advance(600s);
  feed("s1", std::string(400, 'w'));
  time_.advance(30s);
  EXPECT_TRUE(pass().empty());

  // Resized and reflowed, the same words: no done.
  std::string narrow;
  for (int i = 0; i < 6; ++i) narrow += "Edited file number " + std::to_string(i) + "\nof the project\n";
  size_ = protocol::Size{40, 24};
  screen("s1", narrow + "> ");
  feed("s1", std::string(400, 'w'));
  time_.advance(30s);
  EXPECT_TRUE(pass().empty());

  // Resized again with other content: a done.
  size_ = protocol::Size{100, 30};
  screen("s1", "All tests passed in the whole project, 120 of them, nothing left to do now\n> ");
  feed("s1", std::string(400, 'w'));
  time_.advance(30s);
  auto events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "s1 is done");
  EXPECT_EQ(locked_calls_.load(), 0);
}

TEST(ContentSignature, RulesAndCharacters) {
  const std::string rule = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";
  std::string text70(70, 'a');
  // Without a rule: all but the last 60 characters.
  EXPECT_EQ(content_signature(text70), std::u32string(10, U'a'));
  EXPECT_EQ(content_signature(std::string(60, 'a')), U"");
  // With rules: the lines above the second-to-last one (the only one when one).
  EXPECT_EQ(content_signature("top\n" + rule + "\nmiddle\n" + rule + "\nbottom"), U"top");
  EXPECT_EQ(content_signature("above it\n" + rule + "\nbelow"), U"aboveit");
  // White space, box drawing, blocks and the ellipsis go; "##" is one "#".
  EXPECT_EQ(signature_chars("a b\t\u2502c\u2588d\u2026e ## #x"), U"abcde#x");
  EXPECT_EQ(signature_chars("###"), U"#");

  const std::u32string long_a(300, U'a');
  std::u32string shifted = U"xyz" + long_a;
  EXPECT_TRUE(signatures_match(long_a, shifted));  // each holds the other's last 200
  EXPECT_FALSE(signatures_match(std::u32string(39, U'a'), std::u32string(39, U'a')));
  EXPECT_TRUE(signatures_match(std::u32string(40, U'a'), std::u32string(40, U'a')));
  EXPECT_FALSE(signatures_match(long_a + U"b", long_a + U"c"));
}

TEST(PromptIds, SixteenLowercaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_prompt_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// ---- the admin attention list ----

TEST_F(NotifierTest, TheAdminListShowsPromptsOnScreenNow) {
  make(false);
  Router router = build_router(state_);
  auto get = [&](std::vector<std::pair<std::string, std::string>> headers) {
    Request req;
    req.method = "GET";
    req.target = "/admin/attention";
    req.peer = PeerAddress::v4({127, 0, 0, 1});
    for (auto& [n, v] : headers) req.headers.add(n, v);
    return router.handle(req);
  };
  const std::pair<std::string, std::string> auth{"authorization", std::string("Bearer ") + kToken};
  auto empty = get({auth});
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, R"({"attention":[]})");

  feed("s1", kMenu);
  feed("s2", "plain output\n");
  time_.advance(1100ms);
  EXPECT_EQ(get({auth}).body, R"({"attention":[]})");  // younger than 1.2 s
  time_.advance(100ms);
  // Detected, not yet notified: no promptId.
  EXPECT_EQ(get({auth}).body,
            R"({"attention":[{"body":"Do you want to proceed?","kind":"needs_input","promptKind":"menu_yes","sessionId":"s1","title":"s1 needs you"}]})");
  auto events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(get({auth}).body,
            R"({"attention":[{"body":"Do you want to proceed?","kind":"needs_input","promptId":")" +
                *events[0].prompt_id +
                R"(","promptKind":"menu_yes","sessionId":"s1","title":"s1 needs you"}]})");

  // A forwarded request is no direct local one (the relay gate, which
  // would answer first, lets plaintext through here).
  test::ScopedEnv relay("QUARLO_RELAY_PLAINTEXT", "allow");
  auto forwarded = get({auth, {"x-forwarded-for", "10.0.0.9"}});
  EXPECT_EQ(forwarded.status, 403u);
  EXPECT_EQ(get({}).status, 401u);
}

// ---- the keep-awake tick ----

class KeepAwakeTick : public NotifierTest {
 protected:
  void SetUp() override { make(false); }
  KeepAwakeData snapshot() {
    auto d = state_->keep_awake.lock();
    KeepAwakeData copy;
    copy.held = d->held;
    copy.state = d->state;
    copy.reason = d->reason;
    copy.busy = d->busy;
    copy.viewers = d->viewers;
    copy.last_busy = d->last_busy;
    return copy;
  }
  void tick() { keep_awake_tick(*state_); }
  std::optional<std::chrono::milliseconds> recheck() { return keep_awake_recheck_interval(*state_); }
};

TEST_F(KeepAwakeTick, AShellNeverCountsAndAWaitingAgentCountsFor600Seconds) {
  test::ScopedEnv on("QUARLO_KEEP_AWAKE", "on");
  feed("sh", std::string(1000, 'w'), "shell");
  tick();
  EXPECT_EQ(snapshot().busy, 0u);
  EXPECT_EQ(snapshot().state, KeepAwakeState::kIdle);
  EXPECT_EQ(recheck(), std::nullopt);

  feed("a", std::string(400, 'w'));
  tick();
  EXPECT_EQ(snapshot().busy, 1u);
  EXPECT_EQ(snapshot().state, KeepAwakeState::kHolding);
  EXPECT_EQ(recheck(), 1000ms);  // held in mode activity

  // A waiting agent counts from the first tick that saw it, for 600 s.
  {
    std::lock_guard lock(state_->attention->records_mu);
    auto& r = state_->attention->records.at("a");
    r.prompt_notified = true;
  }
  tick();
  EXPECT_EQ(snapshot().busy, 1u);
  time_.advance(599s);
  tick();
  EXPECT_EQ(snapshot().busy, 1u);
  time_.advance(1s);
  tick();
  EXPECT_EQ(snapshot().busy, 0u);
}

TEST_F(KeepAwakeTick, ActivityModeReleasesAfterTheHoldTime) {
  test::ScopedEnv on("QUARLO_KEEP_AWAKE", "on");
  test::ScopedEnv hold("QUARLO_KEEP_AWAKE_HOLD_MINUTES", "30");
  feed("a", std::string(400, 'w'));
  tick();
  ASSERT_TRUE(snapshot().held);
  const MonoTime active = time_.mono();
  {
    std::lock_guard lock(state_->attention->records_mu);
    state_->attention->records.at("a").output_bytes = 0;
  }
  time_.advance(1799s);
  tick();
  EXPECT_TRUE(snapshot().held);
  EXPECT_EQ(snapshot().last_busy, active);
  time_.advance(1s);
  tick();
  EXPECT_FALSE(snapshot().held);
  EXPECT_EQ(snapshot().state, KeepAwakeState::kIdle);
  EXPECT_EQ(power_->releases, 1);
  EXPECT_EQ(power_->activity, 1);
  EXPECT_EQ(recheck(), std::nullopt);
}

TEST_F(KeepAwakeTick, OnBatteryUnderOnAcOnlyIsPausedAndThePowerReadIsReused) {
  test::ScopedEnv mode("QUARLO_KEEP_AWAKE_MODE", "always");
  power_->power = PowerSource::kBattery;
  tick();
  EXPECT_EQ(snapshot().state, KeepAwakeState::kPaused);
  EXPECT_EQ(snapshot().reason, "on-battery");
  EXPECT_EQ(recheck(), 30000ms);
  time_.advance(29s);
  tick();
  EXPECT_EQ(power_->power_reads, 1);
  time_.advance(1s);
  power_->power = PowerSource::kUnknown;  // counts as AC
  tick();
  EXPECT_EQ(power_->power_reads, 2);
  EXPECT_EQ(snapshot().state, KeepAwakeState::kHolding);
  EXPECT_EQ(recheck(), 30000ms);  // held in mode always
  // Mode always never goes idle, however long nothing happens.
  time_.advance(24h);
  tick();
  EXPECT_EQ(snapshot().state, KeepAwakeState::kHolding);
}

TEST_F(KeepAwakeTick, ARefusedAcquireWaits60SecondsAndOffReleases) {
  test::ScopedEnv on("QUARLO_KEEP_AWAKE", "on");
  test::ScopedEnv mode("QUARLO_KEEP_AWAKE_MODE", "always");
  power_->next_acquire = fail(std::string("denied"));
  tick();
  EXPECT_EQ(snapshot().state, KeepAwakeState::kUnavailable);
  EXPECT_EQ(snapshot().reason, "denied");
  EXPECT_EQ(recheck(), 60000ms);
  time_.advance(59s);
  tick();
  EXPECT_EQ(power_->acquires, 1);
  power_->next_acquire = Status{};
  time_.advance(1s);
  tick();
  EXPECT_EQ(power_->acquires, 2);
  EXPECT_TRUE(snapshot().held);
  // A verification that fails counts as a refusal too.
  power_->still_held = false;
  tick();
  EXPECT_FALSE(snapshot().held);
  EXPECT_EQ(snapshot().reason, "denied");
  power_->still_held = true;
  time_.advance(60s);
  tick();
  EXPECT_TRUE(snapshot().held);

  test::ScopedEnv off("QUARLO_KEEP_AWAKE", "off");
  tick();
  EXPECT_FALSE(snapshot().held);
  EXPECT_EQ(snapshot().state, KeepAwakeState::kOff);
  EXPECT_EQ(power_->releases, 1);
  EXPECT_EQ(recheck(), std::nullopt);
}

TEST_F(KeepAwakeTick, ViewersKeepItAwake) {
  test::ScopedEnv on("QUARLO_KEEP_AWAKE", "on");
  state_->terminal_views.put(1, TerminalView{std::string("phone"), "s1"});
  state_->terminal_views.put(2, TerminalView{std::nullopt, "s1"});
  tick();
  EXPECT_EQ(snapshot().viewers, 1u);
  EXPECT_TRUE(snapshot().held);
}

}  // namespace
}  // namespace quarlo
