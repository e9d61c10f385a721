// A listening TCP socket made the way every listener of ours needs it:
// close-on-exec and non-blocking from birth (no child may inherit it; an
// event loop adopts it), and reusing an address whose old connections
// linger in TIME_WAIT while a second live listener is still refused.
#pragma once

#include <cstdint>
#include <span>

#include "lib/fd.h"
#include "lib/result.h"

namespace quarlo {

// Binds `address` (4 bytes for IPv4, 16 for IPv6) and `port` (0: any free
// one) and listens. The error is the system's text.
Result<UniqueFd> listen_tcp(std::span<const std::uint8_t> address, std::uint16_t port);

}  // namespace quarlo
