// The session socket, GET /ws: the upgrade that picks how the client will
// authenticate (from the WebSocket subprotocol), and the loop that serves one
// upgraded connection: a paired device proves its key over a nonce, attaches
// to one session at a time through its output hub, types and resizes, and is
// kept informed of session-list, attention and permission changes. Beast and
// Asio stay in session_socket.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json_record.h"
#include "server/router.h"

namespace quarlo {

class AppState;

// The liveness tick: a client silent for a whole period is dropped at the
// next tick.
inline constexpr std::uint32_t kSocketPingPeriodMs = 20000;
// How long a closing frame may take before the connection is simply cut.
inline constexpr std::uint32_t kSocketCloseWaitMs = 2000;
// The largest client message before `auth_ok`: `auth` with a device id and
// a signature, or a `ping`, is a few hundred bytes at most.
inline constexpr std::size_t kSocketMessageLimitBeforeAuth = 64 * 1024;
// After sign-in. The largest message a client sends is `stdin` carrying a
// paste (attach, resize, ping and the mirror messages are tiny); a phone
// away from home sends each message in one end-to-end record of about a
// megabyte, so nothing larger can be legitimate.
inline constexpr std::size_t kSocketMessageLimit = 1024 * 1024;

// What the subprotocol header asks for.
struct SocketSubprotocol {
  // The value to echo in the 101: "sig.v1", or the whole "bearer." piece.
  std::string chosen;
  // The token of a "bearer." piece; nothing for "sig.v1".
  std::optional<std::string> bearer_token;
};
// The first "bearer." piece decides (an empty token included); else a
// piece that is exactly "sig.v1"; else nothing. Pieces are split at commas
// and trimmed; a value that is not visible ASCII counts as absent.
std::optional<SocketSubprotocol> choose_socket_subprotocol(std::optional<std::string_view> header);

// A size from the client's `cols` and `rows` JSON values: both present,
// integers from 0 to 65535, each within 2 to 1000.
struct AttachSize {
  bool valid = false;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
AttachSize attach_size(const std::optional<json::Json>& cols, const std::optional<json::Json>& rows);

// GET /ws.
HttpResponse ws_route(const std::shared_ptr<AppState>& state, Request& req);

}  // namespace quarlo
