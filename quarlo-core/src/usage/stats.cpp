#include "usage/stats.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "foundation/audit.h"
#include "foundation/data_folder.h"
#include "foundation/home.h"
#include "lib/civil_days.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/numbers.h"
#include "usage/audit_input.h"

namespace quarlo {
namespace {

using json::Json;

constexpr mode_t kStatsFileMode = 0600;

// A decimal field that may carry a sign, at least one digit, nothing else.
std::optional<std::int64_t> signed_field(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// The records of a stats.json text, or why it does not read. A record is
// an object: the array form of the record layer does not apply here.
Result<std::vector<SessionStat>> parse_stats(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(std::move(parsed).error());
  if (!parsed->is_array()) return fail("expected an array, found " + json::describe(*parsed));
  std::vector<SessionStat> list;
  list.reserve(parsed->size());
  for (const auto& item : *parsed) {
    if (!item.is_object()) return fail("expected a record, found " + json::describe(item));
    auto record = json::from_json<SessionStat>(item);
    if (!record) return fail(std::move(record).error());
    list.push_back(std::move(*record));
  }
  return list;
}

}  // namespace

std::optional<std::int64_t> stat_time_ms(std::string_view t) {
  if (t.size() < 20) return std::nullopt;
  auto year = signed_field(t.substr(0, 4));
  auto month = signed_field(t.substr(5, 2));
  auto day = signed_field(t.substr(8, 2));
  auto hour = signed_field(t.substr(11, 2));
  auto minute = signed_field(t.substr(14, 2));
  auto second = signed_field(t.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, *month, *day);
  return ((days * 86400) + *hour * 3600 + *minute * 60 + *second) * 1000;
}

std::uint64_t stats_max() {
  auto v = env_get("QUARLO_STATS_MAX");
  if (!v) return kDefaultStatsMax;
  return parse_unsigned<std::uint64_t>(*v).value_or(kDefaultStatsMax);
}

SessionStats::SessionStats(std::string path, MonotonicClock clock, PendingInputTable* input)
    : path_(std::move(path)), clock_(std::move(clock)), input_(input) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void SessionStats::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  input_counted_.clear();
  auto text = read_file(path_);
  if (!text) {
    (void)copy_aside_damaged(path_, "stats", text.error());
    return;
  }
  if (!*text) return;  // no file yet
  auto list = parse_stats(**text);
  if (!list) {
    (void)copy_aside_damaged(path_, "stats", list.error());
    return;
  }
  list_ = std::move(*list);
}

void SessionStats::write_session_stats_locked() {
  json::OrderedJson a = json::OrderedJson::array();
  for (const auto& r : list_) a.push_back(json::to_json(r));
  // Failures are ignored: the list in memory stays authoritative.
  (void)ensure_data_subdir(parent_path(path_));
  // Written whole beside the file and renamed: the daemon exits without
  // waiting for this thread, and a file cut in half would read as empty and
  // lose every record at the next write.
  (void)write_file_atomic(path_, json::dump(a), kStatsFileMode);
}

SessionStat* SessionStats::open_record_locked(std::string_view id) {
  for (auto it = list_.rbegin(); it != list_.rend(); ++it)
    if (it->id == id && it->open()) return &*it;
  return nullptr;
}

void SessionStats::stats_record_session_start(std::string_view id, std::string_view agent,
                                              std::string_view created_at) {
  std::lock_guard lock(mu_);
  load_locked();
  SessionStat r;
  r.id.assign(id);
  r.agent.assign(agent);
  r.createdAt.assign(created_at);
  list_.push_back(std::move(r));
  const std::uint64_t cap = stats_max();
  // Open records are not spared.
  if (list_.size() > cap) list_.erase(list_.begin(), list_.end() - static_cast<std::ptrdiff_t>(cap));
  write_session_stats_locked();
}

void SessionStats::stats_note_input(std::string_view id) {
  const MonoTime now = clock_();
  std::lock_guard lock(mu_);
  load_locked();
  auto it = input_counted_.find(id);
  if (it != input_counted_.end()) {
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kStatsInputInterval)
      return;
    it->second = now;
  } else {
    input_counted_.emplace(std::string(id), now);
  }
  SessionStat* r = open_record_locked(id);
  if (!r) return;
  ++r->inputEvents;
  write_session_stats_locked();
}

void SessionStats::mark_session_ending(std::string_view id) {
  std::lock_guard lock(ending_mu_);
  ending_.emplace(id);
}

void SessionStats::unmark_session_ending(std::string_view id) {
  std::lock_guard lock(ending_mu_);
  if (auto it = ending_.find(id); it != ending_.end()) ending_.erase(it);
}

bool SessionStats::stats_mark_ended(std::string_view id, std::string_view time,
                                    std::string_view reason,
                                    std::optional<std::string_view> ended_by) {
  std::lock_guard lock(mu_);
  load_locked();
  SessionStat* r = open_record_locked(id);
  if (r) {
    r->exitedAt = std::string(time);
    r->endReason = std::string(reason);
    if (ended_by) r->endedBy = std::string(*ended_by);
  }
  if (auto it = input_counted_.find(id); it != input_counted_.end()) input_counted_.erase(it);
  if (r) write_session_stats_locked();
  return r != nullptr;
}

bool SessionStats::record_session_end(std::string_view id, std::string_view time,
                                      std::string_view reason) {
  // The session's typed input goes into the log before its end.
  (input_ ? *input_ : pending_input_audit()).flush_session_input_audit(id);
  if (!stats_mark_ended(id, time, reason, std::nullopt)) return false;
  record_audit_event("session", "system", AuditKind::kSessionEnd, std::string(id),
                     Json{{"reason", reason}}, std::string(time));
  return true;
}

void SessionStats::note_session_exited(std::string_view id, std::string_view time) {
  bool ending;
  {
    std::lock_guard lock(ending_mu_);
    ending = ending_.find(id) != ending_.end();
  }
  // The route that ends the session records the end itself.
  if (ending) return;
  (void)record_session_end(id, time, "exited");
}

void SessionStats::note_session_killed(std::string_view id, std::string_view ended_by,
                                       std::string_view time) {
  (input_ ? *input_ : pending_input_audit()).flush_session_input_audit(id);
  (void)stats_mark_ended(id, time, "killed", ended_by);
  unmark_session_ending(id);
}

void SessionStats::close_records_of_ended_sessions(const std::vector<std::string>& live,
                                                   std::string_view time) {
  std::vector<std::string> open;
  {
    std::lock_guard lock(mu_);
    load_locked();
    for (const auto& r : list_)
      if (r.open()) open.push_back(r.id);
  }
  for (const auto& id : open)
    if (std::find(live.begin(), live.end(), id) == live.end())
      (void)record_session_end(id, time, "while-stopped");
}

StatsSummary SessionStats::stats_summary(std::int64_t now_ms) {
  StatsSummary s;
  std::lock_guard lock(mu_);
  load_locked();
  s.sessions = list_;
  for (const auto& r : list_) {
    std::uint64_t run = 0;
    auto start = stat_time_ms(r.createdAt);
    auto end = r.exitedAt ? stat_time_ms(*r.exitedAt) : std::optional<std::int64_t>(now_ms);
    if (start && end && *end > *start) run = static_cast<std::uint64_t>(*end - *start);
    ++s.total;
    if (r.open()) ++s.liveSessions;
    s.runtimeMs += run;
    AgentTotals& a = s.byAgent[r.agent.empty() ? std::string("unknown") : r.agent];
    ++a.sessions;
    a.runtimeMs += run;
  }
  return s;
}

std::vector<SessionStat> SessionStats::records() {
  std::lock_guard lock(mu_);
  load_locked();
  return list_;
}

// ---- the daemon's statistics ----

namespace {

std::mutex g_stats_mu;
std::atomic<SessionStats*> g_stats{nullptr};

}  // namespace

SessionStats& session_stats() {
  if (SessionStats* s = g_stats.load(std::memory_order_acquire)) return *s;
  std::lock_guard lock(g_stats_mu);
  if (SessionStats* s = g_stats.load(std::memory_order_relaxed)) return *s;
  // Never destroyed: the hub's pump and the watcher's reader may still end
  // records while the process exits.
  auto* s = new SessionStats(data_file("stats.json"));
  g_stats.store(s, std::memory_order_release);
  return *s;
}

void reset_session_stats() {
  std::lock_guard lock(g_stats_mu);
  // The old instance is kept, not destroyed: a thread of the test may still
  // hold it. A test process can afford the few bytes.
  static auto* retired = new std::vector<SessionStats*>();
  if (SessionStats* old = g_stats.exchange(nullptr, std::memory_order_acq_rel))
    retired->push_back(old);
}

void stats_record_session_start(std::string_view session_id, std::string_view agent,
                                std::string_view start_time) {
  session_stats().stats_record_session_start(session_id, agent, start_time);
}
void stats_note_input(std::string_view session_id) { session_stats().stats_note_input(session_id); }
void mark_session_ending(std::string_view session_id) {
  session_stats().mark_session_ending(session_id);
}
void unmark_session_ending(std::string_view session_id) {
  session_stats().unmark_session_ending(session_id);
}
void note_session_killed(std::string_view session_id, std::string_view ended_by,
                         std::string_view end_time) {
  session_stats().note_session_killed(session_id, ended_by, end_time);
}
void note_session_exited(std::string_view session_id, std::string_view end_time) {
  session_stats().note_session_exited(session_id, end_time);
}
bool record_session_end(std::string_view session_id, std::string_view time,
                        std::string_view reason) {
  return session_stats().record_session_end(session_id, time, reason);
}

}  // namespace quarlo
