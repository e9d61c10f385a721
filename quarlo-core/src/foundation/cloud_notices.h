// What the cloud last said about this computer's link and version: a
// pending relink (the cloud refused the link token; the user must sign in
// again) and the account notices (this version is too old). Each is set by
// the code that talks to the cloud and cleared by a later successful call;
// a log line is written only when a state changes, so a refusal repeated at
// every retry is logged once.
//
// Storage: the secrets `cloud-relink` and `cloud-notice`; when the secret
// store refuses the relink record, the file `cloud-relink.json` (mode 0600,
// written by rename, a damaged one copied aside first), which is also the
// record's older home and is moved into the secret when read.
//
// Locks: the relink lock and the notice lock, each around a whole
// read-modify-write, never held together.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/json_record.h"

namespace quarlo {

inline constexpr std::string_view kRelinkSecret = "cloud-relink";
inline constexpr std::string_view kNoticeSecret = "cloud-notice";

struct NeedsRelink {
  std::string since;  // YYYY-MM-DDTHH:MM:SSZ of the first refusal
  std::string via;    // the caller that met it: "push", "relay"
  std::optional<std::string> reason;
  static constexpr auto json_fields() {
    return std::tuple{json::field("since", &NeedsRelink::since),
                      json::field("via", &NeedsRelink::via),
                      json::skip_empty("reason", &NeedsRelink::reason)};
  }
  bool operator==(const NeedsRelink&) const = default;
};

struct AccountNotice {
  std::optional<NeedsRelink> needsUpdate;
  std::optional<NeedsRelink> accountSuspended;
  static constexpr auto json_fields() {
    return std::tuple{json::skip_empty("needsUpdate", &AccountNotice::needsUpdate),
                      json::skip_empty("accountSuspended", &AccountNotice::accountSuspended)};
  }
  bool operator==(const AccountNotice&) const = default;
};

// `cloud-relink.json` in the data directory.
std::string relink_file_path();

// The pending relink, if any (a readable older file is moved into the
// secret first; a damaged one is left alone and ignored).
std::optional<NeedsRelink> load_needs_relink();
// After a 401 from the cloud: records the relink once, with one log line
// "cloud: the cloud no longer recognises this computer's link (401 on <via>)
// — sign in again"; a later call only adds a missing reason.
void mark_needs_relink(std::string_view via, const std::optional<std::string>& reason);
// After a successful cloud call: clears the version notice, then a pending
// relink, with the line "cloud: the cloud recognises this computer's link
// again". Nothing pending: nothing written, nothing logged.
void clear_needs_relink();

// Linking ends a pending relink: the record goes (secret and file) without
// a line, under the relink lock.
void drop_needs_relink();

// The hub at `url` confirmed (`accepted`) or refused this computer's link.
// Acts only when `url` is the linked cloud's address (trailing "/" aside):
// accepted clears a pending relink, refused records one via "relay".
void relay_link_outcome(const std::string& url, bool accepted);
// Whether an answer's `error` value is the text "machine_mismatch".
bool is_machine_mismatch(const json::Json& error);
// For an answer body whose `error` is "machine_mismatch": records the
// relink with that reason and says the link belongs to another computer.
// Anything else (a body that is not JSON included) does nothing.
void on_machine_mismatch(const std::string& body_json, std::string_view via);
// The relay hub said the link belongs to another computer.
void note_relay_machine_mismatch();
// A tunnel claim refused with neither success nor 401: the answers that
// mean this version (or its machine id) is not accepted set `needsUpdate`.
void note_cloud_refusal(long status, const std::string& body_json);

// The current notices (empty when none is stored or it does not read).
AccountNotice load_account_notice();
// The cloud refuses this version: sets `needsUpdate` once, with the line
// "cloud: this version is too old for the cloud (<via>); update Quarlo".
void note_version_too_old(std::string_view via);
// The cloud reports the account suspended: sets `accountSuspended` once,
// with the line "cloud: this account is suspended (<via>)".
void note_account_suspended(std::string_view via);
// Removes `needsUpdate`; the secret goes when no notice is left.
void clear_needs_update();
// Removes every notice (the secret goes).
void clear_account_notices();

}  // namespace quarlo
