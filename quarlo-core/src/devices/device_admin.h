// What every change to a paired device shares: telling the rest of the
// daemon (the device revision that admin clients watch, and the device-change
// broadcast on which each session socket of the device re-reads it), and the
// one way a device is removed for good, with its push tokens.
//
// Callers change the store under its mutex and release it before these run:
// the revision, the broadcast, the audit entry and the push-token file are
// handled outside the store's lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "auth/request_auth.h"
#include "lib/result.h"

namespace quarlo {

class AppState;

// One more device revision, then the id on `device_changes` (dropped when
// nobody listens).
void announce_device_change(AppState& state, std::string_view device_id);

// The answer to a device change whose save of device-keys.json failed:
// 500 "could not save device-keys.json: <reason>".
ErrorReply device_keys_not_saved_reply(std::string_view reason);

struct RevokeOutcome {
  std::size_t push_tokens_removed = 0;
  // The save of device-keys.json after a record went; success when no
  // record was there. The removal stands in memory either way.
  Status saved;
};

// Removes the device's record and saves the store; when a record went,
// writes `device-revoke` (actor "token", role "full", or the calling device
// itself with "by": "self"); announces the change and drops the device's
// push tokens, whether or not a record was there.
RevokeOutcome revoke_device(AppState& state, std::string_view device_id,
                            const std::optional<AuthedCaller>& caller);

}  // namespace quarlo
