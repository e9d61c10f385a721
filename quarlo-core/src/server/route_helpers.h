// Small helpers that route handlers of several parts of the daemon share:
// the authentication step every handler starts with, the session rename
// with its audit entry and change event, the addresses a phone should use
// (pairing WebSocket, public preview), reading a device list from a request
// body, directory entries for the file browser, and the keep-awake change
// limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "server/app_state.h"
#include "auth/request_auth.h"
#include "server/error_reply.h"
#include "lib/json_record.h"
#include "auth/ratelimit.h"
#include "server/router.h"
#include "session_host/engine_error.h"

namespace quarlo {

// ---- authentication, the first step of a handler ----

// How a device route answers a client that is locked out: 401 for most,
// 429 for key rotation and a device removing itself.
enum class LockoutAnswer { kUnauthorized, kTooManyAttempts };

// Device routes: the caller, or the reply to send. `signed_path` is what the
// device signs: the route's path with its parameters filled in
// (req.route_path, the default), or for routes that read query parameters
// the target as sent (req.target).
std::variant<AuthedCaller, ErrorReply> authenticate_device(
    AppState& state, Request& req, std::optional<std::string_view> signed_path = std::nullopt,
    LockoutAnswer lockout = LockoutAnswer::kUnauthorized);

// Admin routes: nothing when the admin token came from this computer, else
// the reply to send (403, 429 or 401).
std::optional<ErrorReply> require_admin(AppState& state, Request& req);

// ---- sessions ----

// What the rename needs of session management.
class SessionRenameOps {
 public:
  virtual ~SessionRenameOps() = default;
  // The session's host answers and it has not exited.
  virtual Result<bool, SessionEngineError> session_alive(std::string_view id) = 0;
  virtual Result<void, SessionEngineError> set_session_name(std::string_view id,
                                                            std::string_view name) = 0;
  // Stores the live session (with its new name) in the saved session list.
  virtual void remember_session(std::string_view id, std::string_view now) = 0;
};

// Renames a session whose caller and name the route has already checked:
// 404 when it is not alive, 400 when the host refuses, else the change is
// published, saved and audited (role "full"; "via": "admin" for the admin
// route) and the answer is 200 {"id", "name"}.
HttpResponse apply_session_rename(AppState& state, SessionRenameOps& sessions, std::string_view id,
                                  std::string_view name, std::string_view actor, bool via_admin);

// Tells whoever follows session changes; never waits, dropped when no one
// listens.
void publish_session_meta(AppState& state, std::string_view id, std::optional<std::string> name);

// A body's "devices": nothing when missing or not an array (no restriction
// asked for); otherwise its string elements that are not blank, as sent
// (an empty list when none).
std::optional<std::vector<std::string>> parse_session_devices(const json::Json& body);

// ---- addresses for phones ----

// The public host name of this computer's relay tunnel: linked, holding
// tunnel credentials, and not rejected by the relay hub since the last good
// connection.
std::optional<std::string> tunnel_public_host();
// The WebSocket address for pairing: "wss://<tunnel host>/ws" while remote
// access is switched on and connected, else the LAN address with
// `listen_port`: the port the daemon is bound to (0: PORT, else 38787), so a
// daemon started with --port pairs phones to the port it serves.
std::string remote_ws_url(std::uint16_t listen_port = 0);
// The preview's public https address for a tunnel host: "m-<label>.<rest>"
// becomes "https://m-<label>--pv.<rest>"; nothing for other host names.
std::optional<std::string> preview_url_for_host(std::string_view host);
// The same for this computer, only while its relay tunnel task runs and a
// preview port is given.
std::optional<std::string> public_preview_url(std::optional<std::uint16_t> preview_port);

// ---- JSON helpers ----

json::Json string_list_json(const std::vector<std::string>& items);
// One {"mtime", "name", "size", "type": "dir"} per pair, as far as the
// shorter list goes; metadata that cannot be read gives 0.
std::vector<json::Json> dir_entries_json(const std::vector<std::string>& paths,
                                         const std::vector<std::string>& names);

// ---- keep-awake change limit ----

// At most 20 keep-awake changes per caller in a window of 60 whole seconds.
class KeepAwakeChangeLimiter {
 public:
  static constexpr std::uint32_t kMaxChanges = 20;
  explicit KeepAwakeChangeLimiter(MonotonicClock clock = {});
  bool allow(std::string_view key);

 private:
  struct Window {
    MonoTime start;
    std::uint32_t count = 0;
  };
  MonotonicClock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

// The process-wide limiter; the key is the caller's device id, or "token".
bool keep_awake_change_allowed(std::string_view key);

// ---- WebSocket routes ----

// The handshake a WebSocket server requires (version 13 only); the refusal
// when the request is not one: 400 "not a WebSocket upgrade: ..." or 426
// "WebSocket version 13 is required".
std::optional<HttpResponse> websocket_handshake_refusal(const Request& req);

}  // namespace quarlo
