#include "usage/usage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <vector>

#include "foundation/home.h"
#include "lib/civil_days.h"
#include "lib/files.h"
#include "lib/json_record.h"
#include "usage/push_times.h"

namespace quarlo {
namespace {

constexpr mode_t kUsageFileMode = 0600;
constexpr std::int64_t kDayMs = 86'400'000;

// The file's form of a day. The buckets are read as lists so that a wrong
// length can be named; the record layer checks every count's type.
struct DayRecord {
  std::map<std::string, std::uint64_t> counts;
  std::vector<std::uint64_t> push_answer_buckets = std::vector<std::uint64_t>(kUsageBuckets);
  std::vector<std::uint64_t> reconnect_buckets = std::vector<std::uint64_t>(kUsageBuckets);
  bool sent = false;
  static constexpr auto json_fields() {
    return std::tuple{json::optional_field("counts", &DayRecord::counts),
                      json::optional_field("push_answer_buckets", &DayRecord::push_answer_buckets),
                      json::optional_field("reconnect_buckets", &DayRecord::reconnect_buckets),
                      json::optional_field("sent", &DayRecord::sent)};
  }
};

struct StoreRecord {
  std::map<std::string, DayRecord> days;
  static constexpr auto json_fields() {
    return std::tuple{json::optional_field("days", &StoreRecord::days)};
  }
};

Result<UsageBuckets> to_buckets(const std::vector<std::uint64_t>& list) {
  if (list.size() != kUsageBuckets)
    return fail("invalid length " + std::to_string(list.size()) + ", expected " +
                std::to_string(kUsageBuckets) + " elements");
  UsageBuckets b{};
  std::copy(list.begin(), list.end(), b.begin());
  return b;
}

std::vector<std::uint64_t> from_buckets(const UsageBuckets& b) { return {b.begin(), b.end()}; }

// The first bucket whose upper bound `value` does not pass; the last one
// has no bound.
std::size_t bucket_of(std::int64_t value,
                      const std::array<std::int64_t, kUsageBuckets - 1>& up_to) {
  return static_cast<std::size_t>(std::ranges::lower_bound(up_to, value) - up_to.begin());
}

std::optional<int> decimal(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<UsageStoreData> parse_usage_store(std::string_view text) {
  auto record = json::decode<StoreRecord>(text);
  if (!record) return fail(std::move(record).error());
  UsageStoreData store;
  for (auto& [name, r] : record->days) {
    UsageDay day;
    day.counts.insert(r.counts.begin(), r.counts.end());
    auto push = to_buckets(r.push_answer_buckets);
    if (!push) return fail("push_answer_buckets of " + name + ": " + push.error());
    auto reconnect = to_buckets(r.reconnect_buckets);
    if (!reconnect) return fail("reconnect_buckets of " + name + ": " + reconnect.error());
    day.push_answer_buckets = *push;
    day.reconnect_buckets = *reconnect;
    day.sent = r.sent;
    store.days.emplace(name, std::move(day));
  }
  return store;
}

std::string usage_store_text(const UsageStoreData& store) {
  StoreRecord record;
  for (const auto& [name, day] : store.days) {
    DayRecord r;
    r.counts.insert(day.counts.begin(), day.counts.end());
    r.push_answer_buckets = from_buckets(day.push_answer_buckets);
    r.reconnect_buckets = from_buckets(day.reconnect_buckets);
    r.sent = day.sent;
    record.days.emplace(name, std::move(r));
  }
  return json::dump(json::to_json(record));
}

std::size_t push_answer_bucket(std::chrono::nanoseconds since_push) {
  static constexpr std::array<std::int64_t, kUsageBuckets - 1> kUpTo = {10,  30,  60, 120,
                                                                        300, 900, 3600};
  // Whole seconds, the fraction dropped.
  return bucket_of(std::chrono::duration_cast<std::chrono::seconds>(since_push).count(), kUpTo);
}

std::size_t reconnect_bucket(std::chrono::milliseconds outage) {
  static constexpr std::array<std::int64_t, kUsageBuckets - 1> kUpTo = {
      250, 500, 1000, 2000, 5000, 10000, 30000};
  return bucket_of(outage.count(), kUpTo);
}

std::string usage_day_text(std::int64_t unix_ms) {
  if (unix_ms < 0) return "1970-01-01";
  return iso8601_ms_from_unix_ms(static_cast<std::uint64_t>(unix_ms)).substr(0, 10);
}

std::string usage_day_before(std::string_view day, int days) {
  auto y = day.size() == 10 ? decimal(day.substr(0, 4)) : std::nullopt;
  auto m = day.size() == 10 ? decimal(day.substr(5, 2)) : std::nullopt;
  auto d = day.size() == 10 ? decimal(day.substr(8, 2)) : std::nullopt;
  if (!y || !m || !d) return std::string(day);
  return usage_day_text((days_from_civil(*y, *m, *d) - days) * kDayMs);
}

// ---- the store ----

UsageStore::UsageStore(std::string path, UsageClocks clocks)
    : path_(std::move(path)), clocks_(std::move(clocks)) {
  if (!clocks_.wall_ms) clocks_.wall_ms = [] { return static_cast<std::int64_t>(unix_ms_now()); };
  if (!clocks_.monotonic) clocks_.monotonic = [] { return std::chrono::steady_clock::now(); };
}

std::string UsageStore::today() const { return usage_day_text(clocks_.wall_ms()); }

void UsageStore::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  auto text = read_file(path_);
  if (!text) {
    (void)copy_aside_damaged(path_, "usage", text.error());
    return;
  }
  if (!*text) return;  // nothing counted yet
  auto store = parse_usage_store(**text);
  if (!store) {
    // Counting starts afresh, but what the user had is kept.
    (void)copy_aside_damaged(path_, "usage", store.error());
    return;
  }
  store_ = std::move(*store);
}

void UsageStore::write_usage_store_locked() {
  // Failures are ignored: the store in memory stays authoritative.
  // The daemon's own file: the data folder is made private as everywhere.
  if (parent_path(path_) == data_dir()) (void)ensure_data_dir();
  else (void)make_dirs(parent_path(path_), 0700);
  (void)write_file_atomic(path_, usage_store_text(store_), kUsageFileMode);
}

void UsageStore::count_today(const std::function<void(UsageDay&)>& count) {
  if (!usage_report_enabled()) return;
  std::lock_guard lock(mu_);
  load_locked();
  count(store_.days[today()]);
  write_usage_store_locked();
}

void UsageStore::count_event(std::string_view event) {
  count_today([event](UsageDay& day) {
    auto it = day.counts.find(event);
    if (it == day.counts.end()) it = day.counts.emplace(std::string(event), 0).first;
    ++it->second;
  });
}

void UsageStore::count_relay_reconnect(std::chrono::milliseconds outage) {
  const std::size_t bucket = reconnect_bucket(outage);
  count_today([bucket](UsageDay& day) {
    ++day.counts["relay_reconnects"];
    ++day.reconnect_buckets[bucket];
  });
}

void UsageStore::count_push_answer(std::string_view session_id) {
  // The register's lock is taken and released in here, before the usage lock.
  const auto pushed = take_push_sent(session_id);
  if (!pushed) return;
  const std::size_t bucket = push_answer_bucket(clocks_.monotonic() - *pushed);
  count_today([bucket](UsageDay& day) { ++day.push_answer_buckets[bucket]; });
}

void UsageStore::update(const std::function<bool(UsageStoreData&)>& change) {
  std::lock_guard lock(mu_);
  load_locked();
  if (change(store_)) write_usage_store_locked();
}

UsageStoreData UsageStore::snapshot() {
  std::lock_guard lock(mu_);
  load_locked();
  return store_;
}

// ---- the daemon's store ----

namespace {

std::mutex g_store_mu;
std::atomic<UsageStore*> g_store{nullptr};

}  // namespace

UsageStore& usage_store() {
  if (UsageStore* s = g_store.load(std::memory_order_acquire)) return *s;
  std::lock_guard lock(g_store_mu);
  if (UsageStore* s = g_store.load(std::memory_order_relaxed)) return *s;
  // Never destroyed: a blocking trip may still count while the process ends.
  auto* s = new UsageStore(data_file("usage.json"));
  g_store.store(s, std::memory_order_release);
  return *s;
}

void reset_usage_store() {
  std::lock_guard lock(g_store_mu);
  // Kept, not destroyed: a thread of the test may still hold it.
  static auto* retired = new std::vector<UsageStore*>();
  if (UsageStore* old = g_store.exchange(nullptr, std::memory_order_acq_rel))
    retired->push_back(old);
}

void record_usage_event(std::string_view event) { usage_store().count_event(event); }
void record_relay_reconnect(std::chrono::milliseconds outage) {
  usage_store().count_relay_reconnect(outage);
}
void record_push_answer(std::string_view session_id) {
  usage_store().count_push_answer(session_id);
}

}  // namespace quarlo
