// The relay executor replays requests that arrive through the cloud relay or
// an end-to-end channel against the daemon's own listener. Each replayed
// request names the remote client in `x-quarlo-peer` behind this process's
// relay marker; only the daemon knows the marker, so a header carrying it
// proves the request came from this process (see auth/peer.h).
#pragma once

#include <string>

namespace quarlo {

// 16 random bytes as 32 lowercase hex characters, made on the first call and
// the same for the rest of the process. Never logged: anyone who saw it could
// name any client to the failure limiters.
const std::string& relay_marker();

}  // namespace quarlo
