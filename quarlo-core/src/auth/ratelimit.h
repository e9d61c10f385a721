// Defences against guessing and replay, all in memory (a restart forgets
// them): failure limiters that count failed attempts per client and lock a
// client out for a while, and the nonce cache that refuses a signed request
// sent a second time while its signature could still pass. Also the session
// count snapshot the admin status reads.
//
// Every time here is monotonic, so a change of the wall clock neither lifts
// nor extends a lockout. The clock is injectable so tests can move time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/clock.h"
#include "lib/json_record.h"

namespace quarlo {

// Failures count within a window that starts at the first one; reaching the
// limit locks the client out.
inline constexpr std::chrono::seconds kFailureWindow{300};
inline constexpr std::chrono::seconds kLockoutDuration{900};
// The limiters stay bounded whatever the number of attacking addresses.
inline constexpr std::size_t kMaxFailureKeys = 10000;

inline constexpr std::uint32_t kBadCredentialLimit = 10;
inline constexpr std::string_view kBadCredentialLabel = "failures";
// Replays are far more often an honest retry than an attack, so they get
// more room.
inline constexpr std::uint32_t kReplayLimit = 100;
inline constexpr std::string_view kReplayLabel = "replays";

// How long an accepted nonce is remembered at least; matches the freshness
// window of signed requests.
inline constexpr std::chrono::seconds kNonceLifetime{60};

struct FailureEntry {
  MonoTime windowStart;
  std::optional<MonoTime> lockedUntil;
  std::uint32_t count = 0;
};

// What one recorded failure led to.
struct FailureCount {
  std::uint32_t count = 0;  // failures in the window, this one included
  bool new_window = false;  // this failure opened a window
  bool locked_now = false;  // this failure started a lockout
};

// One table of failures per client key (the text of `client_address`).
class FailureLimiter {
 public:
  using Table = std::unordered_map<std::string, FailureEntry>;

  // The table with the limiter's lock held for this object's lifetime. The
  // lockout routes hold both limiters this way at once, bad credentials
  // first, so they see and change one consistent picture.
  class Locked {
   public:
    const Table& table() const { return *table_; }
    std::optional<FailureEntry> remove_limiter_entry(std::string_view key);
    void clear() { table_->clear(); }

   private:
    friend class FailureLimiter;
    Locked(std::mutex& mu, Table& t) : lock_(mu), table_(&t) {}
    std::unique_lock<std::mutex> lock_;
    Table* table_;
  };

  explicit FailureLimiter(MonotonicClock clock = {});
  FailureLimiter(const FailureLimiter&) = delete;
  FailureLimiter& operator=(const FailureLimiter&) = delete;

  // Counts one failure. At `limit` failures in the window the key is locked
  // for kLockoutDuration from now (each further failure moves the end) and
  // the line "auth lockout: <key> (<count> <label> in <seconds>s)" goes to
  // standard error.
  FailureCount record_failure(std::string_view key, std::uint32_t limit, std::string_view label);
  // True while the key's lockout lasts; an ended lockout forgets the key.
  bool is_locked_out(std::string_view key);
  // Forgets the key (a successful authentication).
  void clear_failures(std::string_view key);
  // The admin unlock.
  std::optional<FailureEntry> remove_failure_entry(std::string_view key);

  [[nodiscard]] Locked lock() { return Locked(mu_, table_); }

  // A copy of every entry, taken under the lock.
  std::vector<std::pair<std::string, FailureEntry>> entries() const;
  std::size_t size() const;
  MonoTime now() const { return clock_(); }

 private:
  // Called with the lock held.
  void prune(MonoTime now);

  MonotonicClock clock_;
  mutable std::mutex mu_;
  Table table_;
};

// One bad credential from `key` on `path`: counted in the bad-credential
// limiter, and recorded in the audit log at the first failure of a window
// (`auth-failed`) and at the start of a lockout (`auth-lockout`). The audit
// entry names the client only by `audit_source_id`, never by address.
void record_auth_failure(FailureLimiter& bad_credentials, std::string_view key,
                         std::string_view path);

// The path as audit entries show it: up to its first "?".
std::string_view path_without_query(std::string_view path);
// The detail of an `auth-failed` or `auth-lockout` entry: the client's
// pseudonymous source id, the path without its query and the count.
json::Json auth_audit_detail(std::string_view key, std::string_view path, std::uint32_t failures);

// Nonces of correctly signed requests, each kept until a request carrying it
// could no longer pass the freshness test.
class NonceCache {
 public:
  explicit NonceCache(MonotonicClock clock = {});
  NonceCache(const NonceCache&) = delete;
  NonceCache& operator=(const NonceCache&) = delete;

  // True when the nonce is new and is now remembered; false when it is still
  // remembered (a refused replay does not extend it). `signed_ahead` is how
  // far the request's signed time lies ahead of the wall clock: such a
  // request stays fresh that much longer, so its nonce is kept for
  // kNonceLifetime past the signed time as well as past now.
  bool remember_nonce(std::string_view nonce,
                      std::chrono::milliseconds signed_ahead = std::chrono::milliseconds(0));
  std::size_t size() const;

 private:
  MonotonicClock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, MonoTime> expiry_;
  // The same nonces by the instant they expire, so forgetting the expired
  // ones looks only at those, not at every nonce of the last minutes.
  std::multimap<MonoTime, std::string> by_expiry_;
};

// The last count of live sessions with the instant it was taken. The session
// watcher and the admin status store counts; starting or ending a session
// clears it so the next reader counts afresh.
struct SessionCount {
  MonoTime at;
  std::size_t count = 0;
};

class SessionCountSnapshot {
 public:
  void store(MonoTime at, std::size_t count);
  void clear();
  std::optional<SessionCount> read() const;

 private:
  mutable std::mutex mu_;
  std::optional<SessionCount> value_;
};

}  // namespace quarlo
