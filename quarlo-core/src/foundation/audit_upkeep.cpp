#include "foundation/audit_upkeep.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "foundation/home.h"
#include "lib/civil_days.h"
#include "lib/log.h"
#include "lib/numbers.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/utf8.h"
#include "foundation/secret_store.h"

namespace quarlo {
namespace {

using json::Json;

constexpr std::string_view kDayFileSuffix = ".jsonl";

}  // namespace

std::uint32_t audit_retention_days() {
  auto v = env_get("QUARLO_AUDIT_DAYS");
  if (!v || !is_valid_utf8(*v)) return kDefaultAuditRetentionDays;
  return parse_unsigned<std::uint32_t>(trim_space(*v)).value_or(kDefaultAuditRetentionDays);
}

void record_system_audit_event(AuditKind kind, Json detail) {
  AuditEntry e;
  e.ts = now_iso8601();
  e.actor = "system";
  e.role = "system";
  e.kind = kind;
  e.detail = std::move(detail);
  append_audit_entry(std::move(e), /*forced=*/true);
}

void record_key_reset() {
  if (!take_key_reset_flag()) return;
  record_system_audit_event(AuditKind::kKeyReset,
                            Json{{"reason", "copied-from-another-computer"}});
}

std::string audit_recording_path() { return path_join(audit_dir(), ".recording"); }

void sync_audit_recording_state(std::string_view source) {
  bool on = audit_enabled();
  std::string path = audit_recording_path();
  auto stored = read_file(path);
  if (!stored || !*stored) {
    // First sight with audit on: remember it, with nothing to record.
    if (on) {
      if (ensure_audit_dir()) (void)write_file_atomic(path, "on", 0600);
      return;
    }
  } else if ((trim_space(**stored) == "on") == on) {
    return;
  }
  record_system_audit_event(on ? AuditKind::kAuditOn : AuditKind::kAuditOff,
                            Json{{"source", source}});
  if (ensure_audit_dir()) (void)write_file_atomic(path, on ? "on" : "off", 0600);
}

std::vector<std::string> list_audit_days() {
  std::vector<std::string> days;
  DIR* d = ::opendir(audit_dir().c_str());
  if (!d) return days;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() != 10 + kDayFileSuffix.size() || !name.ends_with(kDayFileSuffix)) continue;
    auto day = name.substr(0, 10);
    if (is_audit_day(day)) days.emplace_back(day);
  }
  ::closedir(d);
  std::sort(days.begin(), days.end(), std::greater<>());
  return days;
}

std::optional<std::int64_t> parse_audit_day(std::string_view day) {
  if (!is_audit_day(day)) return std::nullopt;
  auto field = [&](std::size_t at, std::size_t len) {
    return static_cast<std::int64_t>(*parse_unsigned<std::uint64_t>(day.substr(at, len)));
  };
  return days_from_civil(field(0, 4), field(5, 2), field(8, 2));
}

bool delete_audit_day(std::string_view day) {
  if (!is_audit_day(day)) return false;
  AuditLog& log = audit_log();
  AuditLog::WriteLock lock(log);
  std::string file = path_join(audit_dir(), std::string(day) + std::string(kDayFileSuffix));
  if (::unlink(file.c_str()) != 0) return false;
  log.forget_day(day);
  return true;
}

std::vector<std::string> prune_audit_days(std::string_view today, std::uint32_t keep) {
  std::vector<std::string> removed;
  auto today_n = parse_audit_day(today);
  if (!today_n || keep == 0) return removed;
  std::int64_t cutoff = *today_n - static_cast<std::int64_t>(keep) + 1;
  for (const auto& day : list_audit_days()) {
    auto n = parse_audit_day(day);
    if (n && *n < cutoff && delete_audit_day(day)) removed.push_back(day);
  }
  if (removed.empty()) return removed;
  std::sort(removed.begin(), removed.end());
  Json days = Json::array();
  for (const auto& d : removed) days.push_back(d);
  // Not forced: with audit off the files still go, unrecorded.
  record_audit_event("system", "system", AuditKind::kAuditPrune, std::nullopt,
                     Json{{"days", std::move(days)}, {"keepDays", keep}});
  return removed;
}

AuditDay read_audit_day(std::string_view day, std::uint64_t limit,
                        const std::optional<std::string>& session) {
  AuditDay result;
  if (!is_audit_day(day)) return result;
  const std::string file = path_join(audit_dir(), std::string(day) + std::string(kDayFileSuffix));
  auto content = read_file(file);
  if (!content || !*content) return result;
  const std::string& text = **content;

  AuditLog& log = audit_log();
  std::vector<std::uint64_t> seqs;
  // Only the newest `limit` matching entries are kept while reading, so a
  // large day never holds all of its entries at once.
  std::deque<AuditEntry> kept;
  std::optional<Result<SecretKey>> key;  // loaded at the first sealed line
  for_each_line(text, [&](std::string_view line) {
    std::string_view t = trim_space(line);
    if (t.empty()) return;
    // A damaged byte spoils its line only, never the whole day.
    if (!is_valid_utf8(t)) {
      ++result.unreadable;
      return;
    }
    const SecretKey* k = nullptr;
    if (t.starts_with(kSealedPrefix)) {
      if (!key) key = load_store_key();
      if (!*key) {
        ++result.unreadable;
        return;
      }
      k = &**key;
    }
    auto parsed = log.read_line_with_key(day, t, k);
    if (!parsed || !*parsed) {
      ++result.unreadable;
      return;
    }
    AuditEntry& e = **parsed;
    if (e.seq) seqs.push_back(*e.seq);
    if (session && e.session != *session) return;
    ++result.total;
    if (limit == 0) return;
    if (kept.size() == limit) kept.pop_front();
    kept.push_back(std::move(e));
  });

  std::sort(seqs.begin(), seqs.end());
  const std::uint64_t found = seqs.size();
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  const std::uint64_t distinct = seqs.size();
  result.repeated = found - distinct;
  std::uint64_t highest = seqs.empty() ? 0 : seqs.back();
  if (auto cached = log.cached_seq(day)) highest = std::max(highest, *cached);
  // A hand-made file may number from 0; the count never goes below nothing.
  result.missing = highest > distinct ? highest - distinct : 0;
  if (result.unreadable || result.missing || result.repeated)
    log_err("audit: " + std::string(day) + " failed verification — " +
            std::to_string(result.unreadable) + " unreadable, " + std::to_string(result.missing) +
            " missing, " + std::to_string(result.repeated) + " repeated line(s)");
  result.truncated = limit < result.total;
  result.entries.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return result;
}

}  // namespace quarlo
