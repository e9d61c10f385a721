// Upkeep of the audit log over time: the entries the system writes on its
// own account (forced, so they exist even while audit is off), the record
// of a replaced store key, the `.recording` file that notices audit being
// switched on or off, and listing, deleting and pruning day files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/audit.h"
#include "lib/json_record.h"
#include "lib/lines.h"

namespace quarlo {

inline constexpr std::uint32_t kDefaultAuditRetentionDays = 30;

// Days to keep, from QUARLO_AUDIT_DAYS (trimmed, an optional "+" and digits,
// at most 32 bits); anything else gives 30. 0 keeps every day.
std::uint32_t audit_retention_days();

// An entry stamped now with actor and role "system", no session, forced.
void record_system_audit_event(AuditKind kind, json::Json detail);

// Takes the store's key-reset flag; when it was set, records `key-reset`
// once with the reason "copied-from-another-computer".
void record_key_reset();

// Compares the audit switch with what `.recording` in the audit folder
// remembers; on a difference writes a forced `audit-on` or `audit-off`
// entry naming `source` and rewrites the file. Failures are ignored.
void sync_audit_recording_state(std::string_view source);
// `.recording` in the audit folder.
std::string audit_recording_path();

// The days that have a day file, newest first.
std::vector<std::string> list_audit_days();

// Days since 1970-01-01 of a day name (month and day ranges unchecked);
// nothing when the text is not a day name.
std::optional<std::int64_t> parse_audit_day(std::string_view day);

// Removes the day's file under the audit write lock and forgets its cached
// number, so the next entry of that day starts at 1 again. False for a text
// that is not a day name, a missing file or any failure.
bool delete_audit_day(std::string_view day);

// Removes the day files older than `keep` days before `today` (today and
// the keep - 1 days before it stay; 0 keeps everything) and, when any went,
// writes an `audit-prune` entry. Returns the removed days, oldest first.
std::vector<std::string> prune_audit_days(std::string_view today, std::uint32_t keep);

// One day read back with its verification counters.
struct AuditDay {
  std::vector<AuditEntry> entries;  // after the session filter and the limit, in file order
  std::uint64_t unreadable = 0;     // lines that are not blank and do not open or parse
  std::uint64_t missing = 0;        // highest number minus the distinct numbers found
  std::uint64_t repeated = 0;       // numbers found minus distinct numbers found
  std::uint64_t total = 0;          // entries that passed the session filter
  bool truncated = false;           // the limit cut entries off
};

// Reads a day file, checks its numbering and keeps the newest `limit`
// entries of `session` (every session without one). Lines without a number
// are left out of the check; the highest number this process wrote to the
// day counts too, so lines cut off the end show as missing. A damaged day
// writes one line to standard error at every read. A text that is not a
// day name, or a file that cannot be opened, reads as an empty day. Takes
// no write lock.
AuditDay read_audit_day(std::string_view day, std::uint64_t limit,
                        const std::optional<std::string>& session);

}  // namespace quarlo
