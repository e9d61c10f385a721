// Failure limiters and the nonce cache on an injected monotonic clock: the
// 300 s window, the 900 s lockout, the lockout line and audit entries, the
// 10000-key bound, nonce expiry and the session count snapshot.
#include "auth/ratelimit.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "foundation/audit.h"
#include "support/audit_entries.h"
#include "support/fake_time.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using test::FakeTime;
using test::TempHome;

constexpr const char* kAddr = "203.0.113.7";
constexpr const char* kAddrSourceId = "c61f86dd3671";  // computed independently

TEST(AuditSourceId, FirstSixBytesOfLabelledSha256) {
  // Expected values from Python's hashlib over the label and the key.
  EXPECT_EQ(audit_source_id(kAddr), kAddrSourceId);
  EXPECT_EQ(audit_source_id("::1"), "635a53c78c8f");
  EXPECT_EQ(audit_source_id(""), "08406bd7d72e");
}

TEST(FailureLimiter, TenBadCredentialsLockForNineHundredSeconds) {
  TempHome home;
  FakeTime time;
  FailureLimiter limiter(time.monotonic());

  testing::internal::CaptureStderr();
  for (int i = 1; i <= 10; ++i) {
    if (i > 1) time.advance(1s);
    record_auth_failure(limiter, kAddr, "/sessions/abc?token=secret");
    EXPECT_EQ(limiter.is_locked_out(kAddr), i == 10) << i;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "auth lockout: 203.0.113.7 (10 failures in 9s)\n");

  auto failed = test::audit_entries_of(AuditKind::kAuthFailed);
  auto lockouts = test::audit_entries_of(AuditKind::kAuthLockout);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(lockouts.size(), 1u);
  EXPECT_EQ(test::all_audit_entries().size(), 2u);
  EXPECT_EQ(failed[0].detail.dump(),
            R"({"failures":1,"path":"/sessions/abc","source":"c61f86dd3671"})");
  EXPECT_EQ(lockouts[0].detail.dump(),
            R"({"failures":10,"path":"/sessions/abc","source":"c61f86dd3671"})");
  for (const auto& e : {failed[0], lockouts[0]}) {
    EXPECT_EQ(e.actor, "unauthenticated");
    EXPECT_EQ(e.role, "none");
    EXPECT_FALSE(e.session);
  }

  // Locked for 900 s from the tenth failure, then forgotten entirely.
  time.advance(900s - 1ms);
  EXPECT_TRUE(limiter.is_locked_out(kAddr));
  time.advance(1ms);
  EXPECT_FALSE(limiter.is_locked_out(kAddr));
  EXPECT_EQ(limiter.size(), 0u);
  auto next = limiter.record_failure(kAddr, kBadCredentialLimit, kBadCredentialLabel);
  EXPECT_EQ(next.count, 1u);
  EXPECT_TRUE(next.new_window);
  EXPECT_FALSE(next.locked_now);
}

TEST(FailureLimiter, WindowOfThreeHundredSecondsFromTheFirstFailure) {
  TempHome home;
  FakeTime time;
  FailureLimiter limiter(time.monotonic());

  record_auth_failure(limiter, kAddr, "/fs/list");
  time.advance(300s);  // exactly 300 s: still inside
  auto inside = limiter.record_failure(kAddr, kBadCredentialLimit, kBadCredentialLabel);
  EXPECT_EQ(inside.count, 2u);
  EXPECT_FALSE(inside.new_window);

  time.advance(1ms);  // 300.001 s after the window began: a new one
  record_auth_failure(limiter, kAddr, "/fs/read");
  auto entries = limiter.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second.count, 1u);
  EXPECT_EQ(entries[0].second.windowStart, time.mono());

  auto failed = test::audit_entries_of(AuditKind::kAuthFailed);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].detail["path"], "/fs/read");
  EXPECT_EQ(failed[1].detail["failures"], 1);

  // Nine failures spread over 300 s plus one just after do not lock.
  FailureLimiter spread(time.monotonic());
  for (int i = 0; i < 9; ++i) {
    spread.record_failure("k", 10, "failures");
    time.advance(37500ms);
  }
  time.advance(1ms);
  EXPECT_FALSE(spread.record_failure("k", 10, "failures").locked_now);
  EXPECT_FALSE(spread.is_locked_out("k"));
}

TEST(FailureLimiter, LaterFailuresMoveTheLockoutAndNeverLiftIt) {
  FakeTime time;
  FailureLimiter limiter(time.monotonic());
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 3; ++i) {
    auto r = limiter.record_failure("k", 3, "failures");
    EXPECT_EQ(r.locked_now, i == 3);
  }
  time.advance(250s);
  auto again = limiter.record_failure("k", 3, "failures");
  EXPECT_EQ(again.count, 4u);
  EXPECT_FALSE(again.locked_now);  // already locked
  // The window has long passed, but the key is still locked: a failure now
  // counts on instead of opening a fresh, unlocked window.
  time.advance(100s);
  auto during = limiter.record_failure("k", 3, "failures");
  EXPECT_EQ(during.count, 5u);
  EXPECT_FALSE(during.new_window);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "auth lockout: k (3 failures in 0s)\n"
            "auth lockout: k (4 failures in 250s)\n"
            "auth lockout: k (5 failures in 350s)\n");
  // The lockout now ends 900 s after the last failure.
  time.advance(899s);
  EXPECT_TRUE(limiter.is_locked_out("k"));
  time.advance(1s);
  EXPECT_FALSE(limiter.is_locked_out("k"));
}

// Ten failures at once: the key is locked (its lockout line is swallowed).
void lock_key(FailureLimiter& limiter, const std::string& key) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) limiter.record_failure(key, 10, "failures");
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(limiter.is_locked_out(key));
}

TEST(FailureLimiter, ClearAndRemoveForgetTheKey) {
  FakeTime time;
  FailureLimiter limiter(time.monotonic());
  lock_key(limiter, "a");
  limiter.record_failure("b", 10, "failures");

  auto removed = limiter.remove_failure_entry("a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->count, 10u);
  ASSERT_TRUE(removed->lockedUntil);
  EXPECT_EQ(*removed->lockedUntil, time.mono() + kLockoutDuration);
  EXPECT_FALSE(limiter.is_locked_out("a"));
  EXPECT_FALSE(limiter.remove_failure_entry("a"));

  limiter.clear_failures("b");
  EXPECT_EQ(limiter.size(), 0u);
  EXPECT_EQ(limiter.record_failure("b", 10, "failures").count, 1u);
}

// Fills a limiter with `n` keys "k0".."k<n-1>", each 1 ms after the last.
void fill(FailureLimiter& limiter, FakeTime& time, int n, const std::string& prefix = "k") {
  for (int i = 0; i < n; ++i) {
    limiter.record_failure(prefix + std::to_string(i), 10, "failures");
    time.advance(1ms);
  }
}

TEST(FailureLimiter, BoundedToTenThousandKeysOldestWindowsGoFirst) {
  FakeTime time;
  FailureLimiter limiter(time.monotonic());
  // The oldest window belongs to a locked key.
  lock_key(limiter, "locked-old");
  time.advance(1ms);
  fill(limiter, time, static_cast<int>(kMaxFailureKeys) - 1);
  ASSERT_EQ(limiter.size(), kMaxFailureKeys);

  // At exactly the bound a new key is added without pruning.
  limiter.record_failure("new-1", 10, "failures");
  EXPECT_EQ(limiter.size(), kMaxFailureKeys + 1);
  EXPECT_TRUE(limiter.is_locked_out("locked-old"));

  // Above it, the oldest window goes first, locked or not; then the failure
  // counts.
  time.advance(1ms);
  limiter.record_failure("new-2", 10, "failures");
  EXPECT_EQ(limiter.size(), kMaxFailureKeys + 1);
  std::set<std::string> keys;
  for (const auto& [k, e] : limiter.entries()) keys.insert(k);
  EXPECT_FALSE(keys.contains("locked-old"));
  EXPECT_FALSE(limiter.is_locked_out("locked-old"));
  for (auto k : {"k0", "k1", "new-1", "new-2"}) EXPECT_TRUE(keys.contains(k)) << k;

  time.advance(1ms);
  limiter.record_failure("new-3", 10, "failures");
  EXPECT_EQ(limiter.size(), kMaxFailureKeys + 1);
  EXPECT_FALSE(limiter.remove_failure_entry("k0"));
  EXPECT_TRUE(limiter.remove_failure_entry("k1"));
}

TEST(FailureLimiter, PruningDropsEndedLockoutsAndStaleWindowsFirst) {
  FakeTime time;
  FailureLimiter limiter(time.monotonic());
  lock_key(limiter, "ended");
  fill(limiter, time, 50, "stale");
  time.advance(600s);
  lock_key(limiter, "locked");
  time.advance(301s);  // the stale windows are over; "ended" was locked until 900 s
  fill(limiter, time, static_cast<int>(kMaxFailureKeys) - 51, "fresh");
  // 1 ended + 50 stale + 1 locked + 9949 fresh = 10001 keys.
  ASSERT_EQ(limiter.size(), kMaxFailureKeys + 1);

  limiter.record_failure("trigger", 10, "failures");
  // Only the ended lockout and the stale windows went: no fresh key was
  // dropped, and the locked key (old window, lockout running) stays locked.
  EXPECT_EQ(limiter.size(), kMaxFailureKeys + 1 - 51 + 1);
  EXPECT_TRUE(limiter.is_locked_out("locked"));
  EXPECT_TRUE(limiter.remove_failure_entry("fresh0"));
  EXPECT_FALSE(limiter.remove_failure_entry("stale0"));
  EXPECT_FALSE(limiter.remove_failure_entry("ended"));
}

TEST(NonceCache, RememberedSixtySecondsRefusalsDoNotExtend) {
  FakeTime time;
  NonceCache cache(time.monotonic());
  EXPECT_TRUE(cache.remember_nonce("n1"));
  time.advance(30s);
  EXPECT_FALSE(cache.remember_nonce("n1"));  // refused; must not move the expiry
  EXPECT_TRUE(cache.remember_nonce("n2"));
  time.advance(29s);  // t + 59 s
  EXPECT_FALSE(cache.remember_nonce("n1"));
  time.advance(2s);  // t + 61 s
  EXPECT_TRUE(cache.remember_nonce("n1"));
  EXPECT_FALSE(cache.remember_nonce("n2"));  // n2 was accepted at t + 30 s
  EXPECT_EQ(cache.size(), 2u);
  time.advance(61s);
  EXPECT_TRUE(cache.remember_nonce("n3"));
  EXPECT_EQ(cache.size(), 1u);  // expired ones dropped on use
}

TEST(NonceCache, KeptUntilTheSignedTimeCanNoLongerPass) {
  FakeTime time;
  NonceCache cache(time.monotonic());
  const MonoTime t0 = time.mono();
  // Stamped now: fresh up to and including 60 s later, so kept past that.
  ASSERT_TRUE(cache.remember_nonce("now"));
  // Stamped 60 s ahead: fresh for 120 s.
  ASSERT_TRUE(cache.remember_nonce("ahead", 60000ms));
  // Stamped 30 s behind: the acceptance rule decides.
  ASSERT_TRUE(cache.remember_nonce("behind", -30000ms));

  time.advance(60s);
  EXPECT_FALSE(cache.remember_nonce("now"));
  EXPECT_TRUE(cache.remember_nonce("behind"));
  time.advance(1ms);
  EXPECT_TRUE(cache.remember_nonce("now"));
  for (auto at : {61s, 90s, 119s, 120s}) {
    time.advance(t0 + at - time.mono());
    EXPECT_FALSE(cache.remember_nonce("ahead")) << at.count();
  }
  time.advance(1ms);
  EXPECT_TRUE(cache.remember_nonce("ahead"));
}

TEST(NonceCache, ConcurrentUsersAcceptEachNonceOnce) {
  NonceCache cache;
  constexpr int kThreads = 8, kNonces = 500;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kNonces; ++i)
        if (cache.remember_nonce("nonce-" + std::to_string(i))) ++accepted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), kNonces);
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(kNonces));
}

TEST(SessionCountSnapshot, StoreReadClear) {
  SessionCountSnapshot cell;
  EXPECT_FALSE(cell.read());
  const MonoTime at = MonoTime(5s);
  cell.store(at, 3);
  auto v = cell.read();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at, at);
  EXPECT_EQ(v->count, 3u);
  cell.store(at + 1s, 4);
  EXPECT_EQ(cell.read()->count, 4u);
  cell.clear();
  EXPECT_FALSE(cell.read());
}

}  // namespace
}  // namespace quarlo
