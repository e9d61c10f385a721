// Local usage counters per UTC day, in `usage.json` of the data folder: how
// often a few features were used, how long relay outages lasted and how
// soon the user answered after a push. Only numbers are kept: no session
// names, texts, paths or input. The daily report sends each finished day to
// the cloud once and marks it sent; it alone removes days.
//
// Counting runs on the blocking pool and never fails its caller: file errors
// are ignored and the store in memory stays authoritative. The file is read
// once, by the first operation that needs it. Two locks, never held
// together: the usage lock (the store, each load and each write) and the
// push-time register's lock (usage/push_times.h), which record_push_answer
// releases before it takes the usage lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/clock.h"
#include "lib/result.h"

namespace quarlo {

class AppState;
class StopSignal;

inline constexpr std::size_t kUsageBuckets = 8;
using UsageBuckets = std::array<std::uint64_t, kUsageBuckets>;

// One UTC day of counts.
struct UsageDay {
  std::map<std::string, std::uint64_t, std::less<>> counts;  // event name to count
  UsageBuckets push_answer_buckets{};
  UsageBuckets reconnect_buckets{};
  bool sent = false;  // the cloud accepted the day
  bool operator==(const UsageDay&) const = default;
};

// The content of usage.json: days by day text, which sorts in date order.
struct UsageStoreData {
  std::map<std::string, UsageDay, std::less<>> days;
  bool operator==(const UsageStoreData&) const = default;
};

// The text of usage.json or why it is no store: a member given twice, a
// bucket array whose length is not 8, a value of the wrong type (negative
// and fractional counts included) or a syntax error. Missing members take
// their defaults; unknown ones are ignored.
Result<UsageStoreData> parse_usage_store(std::string_view text);
// Compact, days and counts in ascending order.
std::string usage_store_text(const UsageStoreData& store);

// The buckets: whole seconds from a push to the answer (0-10, 11-30, 31-60,
// 61-120, 121-300, 301-900, 901-3600, over 3600) and whole milliseconds of
// a relay outage (0-250, 251-500, 501-1000, 1001-2000, 2001-5000,
// 5001-10000, 10001-30000, over 30000).
std::size_t push_answer_bucket(std::chrono::nanoseconds since_push);
std::size_t reconnect_bucket(std::chrono::milliseconds outage);

// YYYY-MM-DD of Unix milliseconds in UTC; "1970-01-01" before 1970.
std::string usage_day_text(std::int64_t unix_ms);
// The day text `days` days before the given one (which must be well formed).
std::string usage_day_before(std::string_view day, int days);

struct UsageClocks {
  std::function<std::int64_t()> wall_ms;  // Unix milliseconds; default: the system clock
  MonotonicClock monotonic;               // default: the steady clock
};

class UsageStore {
 public:
  explicit UsageStore(std::string path, UsageClocks clocks = {});
  UsageStore(const UsageStore&) = delete;
  UsageStore& operator=(const UsageStore&) = delete;

  // What the free functions below do, on this store.
  void count_event(std::string_view event);
  void count_relay_reconnect(std::chrono::milliseconds outage);
  void count_push_answer(std::string_view session_id);

  // Runs `change` on the store under the usage lock (loaded first when
  // needed) and writes the file when it returns true. The report's pruning,
  // copying and marking go through here; never hold it across a request.
  void update(const std::function<bool(UsageStoreData&)>& change);
  // A copy of the store, for the report and for tests.
  UsageStoreData snapshot();

  std::string today() const;
  const std::string& path() const { return path_; }

 private:
  // Runs `count` on today's day (added when missing) under the usage lock
  // and writes the file; nothing while the usage switch is off.
  void count_today(const std::function<void(UsageDay&)>& count);
  // Under the usage lock.
  void load_locked();
  void write_usage_store_locked();

  const std::string path_;
  UsageClocks clocks_;
  std::mutex mu_;  // the usage lock
  bool loaded_ = false;
  UsageStoreData store_;
};

// The daemon's store, in `usage.json` of the data folder as it was at first
// use.
UsageStore& usage_store();
// Forgets the daemon's store, so the next use reads the file of the current
// data folder again: for tests that change HOME.
void reset_usage_store();

// The calls the rest of the daemon makes, on the daemon's store; each is a
// no-op while the usage switch (usage_report_enabled) is off.
// One use of a feature ("terminal_opened", "preview_opened", ...).
void record_usage_event(std::string_view event);
// The relay connection came back after an outage of that length.
void record_relay_reconnect(std::chrono::milliseconds outage);
// The user answered in the session: the time since its last question was
// pushed goes into the day's buckets (only the first answer after a push).
void record_push_answer(std::string_view session_id);

// ---- the daily report ----

struct UsageReportOptions {
  std::chrono::milliseconds first_delay{60'000};
  std::chrono::milliseconds period{3'600'000};
  MonotonicClock monotonic;  // the schedule; default: the steady clock
  UsageStore* store = nullptr;  // default: the daemon's store
};

// Sends each finished, unsent day of the last seven to the cloud while the
// switch is on and the computer is linked, and marks the accepted ones
// sent; the first pass after `first_delay`, then one every `period`. Runs
// on the calling thread until the state's shutdown signal is set, which
// also abandons a request in flight.
void usage_report_task(std::shared_ptr<AppState> state, UsageReportOptions options = {});

// One pass of the report over `store`; ends early once `stop` is set.
void usage_report_pass(UsageStore& store, const StopSignal& stop);

// Starts usage_report_task on its own detached thread ("usage-report") for
// the daemon; a failure to start it is logged and leaves the daemon without
// the report. The future is ready once the thread let go of the state.
std::shared_future<void> start_usage_report(std::shared_ptr<AppState> state);

}  // namespace quarlo
