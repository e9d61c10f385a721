// Process-wide facts about the relay tunnel to the cloud's relay hub, read
// by the pairing address, the preview address and the admin status. The
// tunnel task sets them; until it runs in this process they keep their
// not-linked values.
#pragma once

#include <atomic>

namespace quarlo {

// Set when the hub closed the relay with 4401 (token invalid or revoked),
// cleared when a relay connection succeeds: the tunnel host is not offered
// while it is set.
inline std::atomic<bool> link_rejected{false};

// Relay connections of this process that are up.
inline std::atomic<int> relay_connection_count{0};

// Relay tunnel tasks of this process that are running.
inline std::atomic<int> relay_tunnel_task_count{0};

}  // namespace quarlo
