// Who sets the session's terminal size: the most recently active sizing
// client in auto mode, or the client holding the size pin. The daemon's own
// connections size the terminal only while no person's client does.
#pragma once

#include <vector>

#include "session_host/host.h"

namespace quarlo::session_host {

// Not a watcher, and has a current size.
bool is_sizing_client(HostClient& client);

// Whether the client may set the size in auto mode.
bool may_drive_size(HostClient& client, const std::vector<ClientPtr>& clients);

// Changes the size (inner lock held): emulator, pseudo-terminal and a size
// frame for every client. A size equal to the current one does nothing.
void apply_host_size(HostState& state, Size size, ClientKind by);

// A resize request (type 3, or type 4 that also takes the pin): checked,
// applied when the rate limit and the size rules allow, else kept pending
// for the flusher. Refusals are non-fatal errors for the client.
void handle_resize_request(HostState& state, HostClient& client, protocol::FrameType type,
                           std::string_view payload);

// Type 5: the pinner gives the size back to the most recently active client.
void handle_pin_release(HostState& state, HostClient& client);

// Picks the most recently active eligible client and applies its size
// (inner lock held); `exclude` is a client id or 0. The later connection
// wins a tie; a daemon connection is eligible only while no other kind of
// client sizes.
void reelect_size_driver(HostState& state, std::uint64_t exclude);

// The flusher's half of a rate-limited resize (inner lock held): every
// client's pending size becomes its current size, then the pinner's size,
// or in auto mode the elected client's, is applied.
void apply_pending_sizes(HostState& state);

}  // namespace quarlo::session_host
