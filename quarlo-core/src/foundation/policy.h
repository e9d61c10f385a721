// The administrator policy: fixed values for a few settings that the user
// may not change. It arrives at start as one outcome (none, a verified
// policy object, or a refusal reason); a verified policy sets and locks its
// keys' variables for the life of the process, a refusal is reported to the
// cloud (or queued in `policy-refusals.pending`) and stops the daemon.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/cloud_link.h"
#include "lib/reply.h"
#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

struct LockableKey {
  std::string_view key;
  std::string_view variable;
};

// The only keys a policy can lock, in the order they are reported.
inline constexpr std::array<LockableKey, 4> kLockableKeys{{
    {"audit", "QUARLO_AUDIT"},
    {"allowWrite", "QUARLO_ALLOW_WRITE"},
    {"allowScreenCapture", "QUARLO_ALLOW_SCREENCAP"},
    {"allowedRoots", "QUARLO_ALLOWED_ROOTS"},
}};

// The pending file holds at most this many records.
inline constexpr std::size_t kMaxPendingRefusals = 50;

enum class PolicyRefusal { kMalformed, kBadSignature, kUnknownKid };
std::string_view policy_refusal_reason(PolicyRefusal r);
// What the stopping daemon says (without the "quarlo: " prefix).
std::string_view policy_refusal_message(PolicyRefusal r);

struct NoPolicy {};
struct VerifiedPolicy {
  json::Json policy;  // the document's `policy` member, of any JSON type
};
using PolicyOutcome = std::variant<NoPolicy, VerifiedPolicy, PolicyRefusal>;

// The `kid` and `serial` of the document a refusal is about, when they
// could be read from it.
struct PolicyDocumentIds {
  std::optional<std::string> kid;
  std::optional<std::string> serial;
};

// The daemon's policy step: reads the signed document and verifies it
// (foundation/policy_document.h has the document and its ids).
PolicyOutcome read_admin_policy();

// Sets every lockable key's variable the policy names, overriding any
// value, and locks them (the caller says which). A value
// without variable text (or a policy that is not an object) is malformed
// and changes nothing. Returns the locked variable names.
Result<std::vector<std::string>, PolicyRefusal> apply_admin_policy(const json::Json& policy);

// The lockable keys whose variables are locked, in table order.
std::vector<std::string> locked_setting_keys();
// True when the key's variable is locked.
bool setting_locked(std::string_view key);
// Empties the locked list (a start without a policy; tests).
void clear_setting_locks();

// Nothing when no key of the patch is locked; otherwise 403 "set by your
// administrator and cannot be changed here" with `fields`, the locked keys
// of the patch in ascending byte order.
std::optional<ErrorReply> locked_settings_reply(const json::Json& patch);

// `policy-refusals.pending` in the data directory.
std::string policy_refusals_path();
// Appends one compact record and a line feed (file mode 0600), unless the
// file already holds 50 non-blank lines (then nothing, and success).
Status record_policy_refusal(const json::Json& record);

// The record sent to the cloud: appVersion, arch, hostId, kid, os, reason,
// serial (kid and serial null when they could not be read).
json::Json policy_refusal_record(PolicyRefusal reason, const PolicyDocumentIds& ids = {});

// How refusals reach the cloud: nothing when this computer is not linked,
// else the sender of one record (true when the cloud accepted it).
using RefusalSender = std::function<bool(const json::Json& record)>;
using RefusalSenderSource = std::function<std::optional<RefusalSender>()>;

// POSTs one record to the link's address followed by /api/policy-refusals
// with the link's token, within 5 seconds; true exactly for a 2xx answer.
bool post_policy_refusal(const CloudLink& link, const json::Json& record);
// This computer's way to the cloud: the stored link and post_policy_refusal.
RefusalSenderSource cloud_refusal_sender();

// Sends the refusal, or queues it when not linked or the sending failed;
// returns the message to stop with.
std::string_view report_policy_refusal(PolicyRefusal reason, const RefusalSenderSource& cloud,
                                       const PolicyDocumentIds& ids = {});

// The refusal step: reports or queues the refusal, writes "quarlo: " and the
// message to standard error and ends the process with status 1. Runs before
// anything is bound or started.
[[noreturn]] void refuse_admin_policy(PolicyRefusal reason, const RefusalSenderSource& cloud,
                                      const PolicyDocumentIds& ids = {});

// The policy on an outcome: none leaves nothing locked, a verified policy
// is applied ("policy applied: " and the names on standard output); a refusal (a malformed verified policy included) is reported
// or queued, and its stop message returned.
std::optional<std::string_view> apply_policy_outcome(const PolicyOutcome& outcome,
                                                    const RefusalSenderSource& cloud,
                                                    const PolicyDocumentIds& ids = {});

// The daemon's policy step on an outcome: none leaves nothing locked, a
// verified policy is applied (a malformed one refused), a refusal refused;
// when nothing was refused, queued refusals are sent again.
void run_policy_step(const PolicyOutcome& outcome, const RefusalSenderSource& cloud,
                     const PolicyDocumentIds& ids = {});

// Sends the queued refusals again when linked: lines the cloud accepted
// (and lines that are not JSON) go, the rest stay; an emptied file is
// removed.
void flush_policy_refusals(const RefusalSenderSource& cloud);

}  // namespace quarlo
