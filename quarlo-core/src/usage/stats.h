// Session statistics: one record per session started through the session
// routes (when it started and ended, why, who ended it, a coarse count of
// typed input), kept in memory and in `stats.json`, the newest 500 by
// default (QUARLO_STATS_MAX). Ends that no user made are also written to
// the audit log as `session-end` entries.
//
// Callers are route handlers on the blocking pool, the output hub's pump
// thread, the watcher's reader thread and the session socket's blocking
// trips; nothing here runs on the event loop and nothing fails towards its
// caller. Three locks, never held together: the statistics lock (the list,
// the input throttle and every write of the file, so the file always holds
// one whole list), the ending lock (the sessions a user is ending now), and
// the keystroke lock inside flush_session_input_audit, taken and released
// before the statistics lock.
//
// The file is read once, by the first operation that needs it; from then on
// the list in memory is authoritative. A file that does not read is copied
// aside and counts as an empty list.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "lib/json_record.h"

namespace quarlo {

class PendingInputTable;

inline constexpr std::uint64_t kDefaultStatsMax = 500;
// Input into one session counts at most once per this many whole seconds.
inline constexpr std::chrono::seconds kStatsInputInterval{60};

struct SessionStat {
  std::string id;
  std::string agent;  // as the creating route passed it; may be empty
  std::string createdAt;
  std::optional<std::string> exitedAt;   // absent while open
  std::optional<std::string> endReason;  // "exited", "killed" or "while-stopped"
  std::optional<std::string> endedBy;    // with "killed": a device id or "token"
  std::uint64_t inputEvents = 0;
  std::uint64_t attentionCount = 0;  // carried through, never changed

  bool open() const { return !exitedAt; }

  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &SessionStat::id),
                      json::field("agent", &SessionStat::agent),
                      json::field("createdAt", &SessionStat::createdAt),
                      json::skip_empty("exitedAt", &SessionStat::exitedAt),
                      json::skip_empty("endReason", &SessionStat::endReason),
                      json::skip_empty("endedBy", &SessionStat::endedBy),
                      json::field("inputEvents", &SessionStat::inputEvents),
                      json::field("attentionCount", &SessionStat::attentionCount)};
  }
};

struct AgentTotals {
  std::uint64_t sessions = 0;
  std::uint64_t runtimeMs = 0;
};

struct StatsSummary {
  std::vector<SessionStat> sessions;
  std::uint64_t total = 0;  // `sessions` of the totals
  std::uint64_t liveSessions = 0;
  std::uint64_t runtimeMs = 0;
  std::map<std::string, AgentTotals> byAgent;  // an empty agent is "unknown"
};

// Unix milliseconds of a time text, read at fixed positions without range
// checks (so older records keep their run times); nothing when shorter than
// 20 bytes or when a field is not a number.
std::optional<std::int64_t> stat_time_ms(std::string_view text);

// The list's cap from QUARLO_STATS_MAX: an optional "+" and decimal digits
// (64 bits); anything else gives 500.
std::uint64_t stats_max();

class SessionStats {
 public:
  // `input` is the keystroke table whose bursts an end writes first (the
  // daemon's when none is given).
  explicit SessionStats(std::string path, MonotonicClock clock = {},
                        PendingInputTable* input = nullptr);
  SessionStats(const SessionStats&) = delete;
  SessionStats& operator=(const SessionStats&) = delete;

  void stats_record_session_start(std::string_view id, std::string_view agent,
                                  std::string_view created_at);
  void stats_note_input(std::string_view id);
  void mark_session_ending(std::string_view id);
  void unmark_session_ending(std::string_view id);
  void note_session_killed(std::string_view id, std::string_view ended_by,
                           std::string_view time);
  void note_session_exited(std::string_view id, std::string_view time);
  bool record_session_end(std::string_view id, std::string_view time, std::string_view reason);
  bool stats_mark_ended(std::string_view id, std::string_view time, std::string_view reason,
                        std::optional<std::string_view> ended_by);
  StatsSummary stats_summary(std::int64_t now_ms);
  // Start-up: every open record whose session is not among `live` ends as
  // "while-stopped" at `time`.
  void close_records_of_ended_sessions(const std::vector<std::string>& live,
                                       std::string_view time);

  // A copy of the list, for tests and benchmarks.
  std::vector<SessionStat> records();

 private:
  void load_locked();
  void write_session_stats_locked();
  // The newest open record of the id, or nothing.
  SessionStat* open_record_locked(std::string_view id);

  const std::string path_;
  MonotonicClock clock_;
  PendingInputTable* input_;

  std::mutex mu_;  // the statistics lock
  bool loaded_ = false;
  std::vector<SessionStat> list_;
  std::map<std::string, MonoTime, std::less<>> input_counted_;

  std::mutex ending_mu_;  // the ending lock
  std::set<std::string, std::less<>> ending_;
};

// The daemon's statistics, in `stats.json` of the data folder as it was at
// first use.
SessionStats& session_stats();
// Forgets the daemon's statistics, so the next use reads the file of the
// current data folder again: for tests that change HOME.
void reset_session_stats();

// The calls that the session routes, the output hub, the watcher and the
// session socket make, on the daemon's statistics.
void stats_record_session_start(std::string_view session_id, std::string_view agent,
                                std::string_view start_time);
void stats_note_input(std::string_view session_id);
void mark_session_ending(std::string_view session_id);
void unmark_session_ending(std::string_view session_id);
void note_session_killed(std::string_view session_id, std::string_view ended_by,
                         std::string_view end_time);
void note_session_exited(std::string_view session_id, std::string_view end_time);
bool record_session_end(std::string_view session_id, std::string_view time,
                        std::string_view reason);

}  // namespace quarlo
