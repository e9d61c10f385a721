// What a session host does with each frame a client sends after its Hello.
#pragma once

#include "session_host/host.h"

namespace quarlo::session_host {

enum class DispatchResult { kContinue, kStop };

// Runs on the client's reader thread; only a Bye stops the connection.
DispatchResult dispatch_client_frame(const StatePtr& state, const ClientPtr& client,
                                     const protocol::HostFrame& frame);

}  // namespace quarlo::session_host
