// The relay executor replays requests that arrive through the cloud relay or
// an end-to-end channel against the daemon's own listener. Each replayed
// request names the remote client in `x-quarlo-peer` behind this process's
// relay marker; only the daemon knows the marker, so a header carrying it
// proves the request came from this process (see auth/peer.h).
#pragma once

#include <string>

#include "lib/json_record.h"

namespace quarlo {

// 16 random bytes as 32 lowercase hex characters, made on the first call and
// the same for the rest of the process. Never logged: anyone who saw it could
// name any client to the failure limiters.
const std::string& relay_marker();

// The `relayPlaintext` setting, read from QUARLO_RELAY_PLAINTEXT at every
// call so that a change through /admin/config holds from the next request:
// false (plaintext relaying allowed) only for "allow" in any letter case,
// blanks around it ignored; unset or anything else refuses.
bool refuse_plaintext_relay();

// What a refused plaintext relay request gets: {"error": "e2e_required",
// "message": ...}.
json::Json e2e_required_body();

}  // namespace quarlo
