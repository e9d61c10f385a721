// The audit writer: every state change made for a device, the admin token
// or the system becomes one sealed, numbered line of the UTC day's file
// `audit/<YYYY-MM-DD>.jsonl`. A failed write never fails the caller: it is
// counted, logged and kept for the admin status.
//
// Numbers are consecutive per day file. Within a process one write lock
// serialises day-file changes; between processes (the daemon, the command
// line, the desktop) an exclusive flock on the audit folder does, and a
// size stamp per day notices appends made by another process so the next
// number is found by reading the file again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/aead.h"
#include "lib/fd.h"
#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

// Binds every sealed line: the writer, the reader, the verifier and the
// sealing of older plain files all use it, followed by the day text.
inline constexpr std::string_view kAuditSealLabel = "quarlo audit log v1.0 ";
static_assert(kAuditSealLabel.size() == 22);

// Prefixes the client key hashed into `audit_source_id`.
inline constexpr std::string_view kAuditSourceIdLabel = "quarlo-audit-source-id-v1:";
static_assert(kAuditSourceIdLabel.size() == 26);

// The kinds of entries, in their fixed order; only the names are stored.
enum class AuditKind {
  kSessionCreate,
  kSessionKill,
  kSessionEnd,
  kSessionRename,
  kStdin,
  kReply,
  kFsWrite,
  kFsDelete,
  kFsDownload,
  kFsUpload,
  kGitCommit,
  kGitDiscard,
  kFeedback,
  kAuthUnlock,
  kDeviceRotate,
  kDevicePair,
  kDeviceRevoke,
  kDeviceBlock,
  kDeviceUnblock,
  kDeviceRename,
  kDeviceRole,
  kDevicePermissions,
  kConfigChange,
  kCloudLink,
  kCloudUnlink,
  kTokenRotate,
  kAuditDelete,
  kAuditPrune,
  kAuditOn,
  kAuditOff,
  kKeyReset,
  kAuthFailed,
  kAuthLockout,
  kRefused,
};

}  // namespace quarlo

QUARLO_JSON_WORDS(quarlo::AuditKind, {quarlo::AuditKind::kSessionCreate, "session-create"},
                  {quarlo::AuditKind::kSessionKill, "session-kill"},
                  {quarlo::AuditKind::kSessionEnd, "session-end"},
                  {quarlo::AuditKind::kSessionRename, "session-rename"},
                  {quarlo::AuditKind::kStdin, "stdin"}, {quarlo::AuditKind::kReply, "reply"},
                  {quarlo::AuditKind::kFsWrite, "fs-write"},
                  {quarlo::AuditKind::kFsDelete, "fs-delete"},
                  {quarlo::AuditKind::kFsDownload, "fs-download"},
                  {quarlo::AuditKind::kFsUpload, "fs-upload"},
                  {quarlo::AuditKind::kGitCommit, "git-commit"},
                  {quarlo::AuditKind::kGitDiscard, "git-discard"},
                  {quarlo::AuditKind::kFeedback, "feedback"},
                  {quarlo::AuditKind::kAuthUnlock, "auth-unlock"},
                  {quarlo::AuditKind::kDeviceRotate, "device-rotate"},
                  {quarlo::AuditKind::kDevicePair, "device-pair"},
                  {quarlo::AuditKind::kDeviceRevoke, "device-revoke"},
                  {quarlo::AuditKind::kDeviceBlock, "device-block"},
                  {quarlo::AuditKind::kDeviceUnblock, "device-unblock"},
                  {quarlo::AuditKind::kDeviceRename, "device-rename"},
                  {quarlo::AuditKind::kDeviceRole, "device-role"},
                  {quarlo::AuditKind::kDevicePermissions, "device-permissions"},
                  {quarlo::AuditKind::kConfigChange, "config-change"},
                  {quarlo::AuditKind::kCloudLink, "cloud-link"},
                  {quarlo::AuditKind::kCloudUnlink, "cloud-unlink"},
                  {quarlo::AuditKind::kTokenRotate, "token-rotate"},
                  {quarlo::AuditKind::kAuditDelete, "audit-delete"},
                  {quarlo::AuditKind::kAuditPrune, "audit-prune"},
                  {quarlo::AuditKind::kAuditOn, "audit-on"},
                  {quarlo::AuditKind::kAuditOff, "audit-off"},
                  {quarlo::AuditKind::kKeyReset, "key-reset"},
                  {quarlo::AuditKind::kAuthFailed, "auth-failed"},
                  {quarlo::AuditKind::kAuthLockout, "auth-lockout"},
                  {quarlo::AuditKind::kRefused, "refused"});

namespace quarlo {

std::string_view audit_kind_name(AuditKind kind);
// Exact, case-sensitive match.
std::optional<AuditKind> audit_kind_from_name(std::string_view name);

// One audit record. `ts` is UTC time text; its first 10 characters are the
// entry's day. `session` is left out entirely when there is none; `seq` is
// set by the writer (lines older than numbering lack it).
struct AuditEntry {
  std::string ts;
  std::string actor;  // device name, "token", "system", "session", "unauthenticated"
  std::string role;   // device role, "full" for the token, "system", "none"
  AuditKind kind = AuditKind::kSessionCreate;
  std::optional<std::string> session;
  json::Json detail;
  std::optional<std::uint64_t> seq;

  static constexpr auto json_fields() {
    return std::tuple{json::field("ts", &AuditEntry::ts),
                      json::field("actor", &AuditEntry::actor),
                      json::field("role", &AuditEntry::role),
                      json::field("kind", &AuditEntry::kind),
                      json::skip_empty("session", &AuditEntry::session),
                      json::field("detail", &AuditEntry::detail),
                      json::skip_empty("seq", &AuditEntry::seq)};
  }
};

struct AuditFailure {
  std::string at;  // UTC time text
  std::string reason;
};

// A text of exactly the form YYYY-MM-DD: the only thing that may name a day
// file.
bool is_audit_day(std::string_view day);

// The audit switch, read from QUARLO_AUDIT at every call: unset, empty or
// anything but "0", "no", "off", "false" (trimmed, any ASCII case) is on.
bool audit_enabled();

// `audit` in the data directory.
std::string audit_dir();
// Creates it with its parents when missing, then sets mode 0700 (a failure
// of that is ignored).
Result<std::string> ensure_audit_dir();

// What one line of a day file holds: nothing for a blank line, an entry, or
// an error text.
using AuditLine = Result<std::optional<AuditEntry>>;

// The process-wide writer state. One instance serves the process (audit_log);
// separate instances stand for separate processes in tests.
class AuditLog {
 public:
  // Never fails: a failure is counted, logged and remembered.
  void append(AuditEntry entry, bool forced);

  AuditLine read_line(std::string_view day, std::string_view line) const;
  // The same with the store key the caller loaded once for many lines;
  // without one, a sealed line asks the store itself.
  AuditLine read_line_with_key(std::string_view day, std::string_view line,
                               const SecretKey* key) const;

  std::uint64_t failed_writes() const;
  std::optional<AuditFailure> last_failure() const;

  // Set once every older plain line has been sealed; from then on a plain
  // line is refused.
  void set_sealed_files(bool sealed);
  bool sealed_files() const;

  // Held by every change of a day file made by this process (appends here,
  // day deletion, sealing of older files), together with the flock on the
  // audit folder that keeps other processes out meanwhile.
  class WriteLock {
   public:
    explicit WriteLock(AuditLog& log);
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    // False when the folder could not be locked against other processes.
    bool folder_locked() const { return folder_.valid(); }

   private:
    std::unique_lock<std::mutex> lock_;
    UniqueFd folder_;
  };

  // The last `seq` this process wrote to the day, and forgetting it (the
  // day's next entry then numbers from what the file holds). forget_day is
  // called while holding the WriteLock; cached_seq takes only the cache's
  // own lock, so a day reader may ask it without the WriteLock (it counts
  // lines cut off the end of the file as missing).
  std::optional<std::uint64_t> cached_seq(std::string_view day) const;
  void forget_day(std::string_view day);

 private:
  struct DayState {
    std::uint64_t seq = 0;
    std::uint64_t size = 0;  // the file's size right after that write
  };
  void record_failure(std::string reason);
  // With a key, sealed lines open with it; without, the store is asked.
  AuditLine parse_line(std::string_view day, std::string_view line, const SecretKey* key) const;
  std::uint64_t next_seq(const std::string& day, const std::string& file);

  std::mutex write_mu_;
  mutable std::mutex cache_mu_;  // inside write_mu_, or alone by cached_seq
  std::map<std::string, DayState, std::less<>> cache_;
  std::atomic<std::uint64_t> failed_{0};
  mutable std::mutex failure_mu_;
  std::optional<AuditFailure> last_failure_;
  std::atomic<bool> sealed_files_{false};
};

AuditLog& audit_log();

// A pseudonymous id for a client key (an address): 12 lowercase hex
// characters, the first 6 bytes of the SHA-256 of the fixed label and the
// key. Entries about failed logins carry it so that one client's attempts
// can be told apart without storing where they came from.
std::string audit_source_id(std::string_view client_key);

// Builds an entry (no `seq`) and appends it, not forced. Every writer uses it
// except the forced ones (settings changes and system entries).
void record_audit_event(std::string_view actor, std::string_view role, AuditKind kind,
                        std::optional<std::string> session, json::Json detail, std::string ts);
// The same, stamped now.
void record_audit_event(std::string_view actor, std::string_view role, AuditKind kind,
                        std::optional<std::string> session, json::Json detail);
// Forced entries are written even when the audit switch is off.
void append_audit_entry(AuditEntry entry, bool forced);
AuditLine read_audit_line(std::string_view day, std::string_view line);

}  // namespace quarlo
