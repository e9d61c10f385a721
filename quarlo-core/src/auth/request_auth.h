// Request authentication: the admin token on /admin paths from the machine
// itself, a paired device's Ed25519 signature everywhere else. It enforces the
// lockouts of the failure limiters, feeds them, refuses replayed signatures,
// leaves the outcome in the request's failure slot (for the 401 text) and the
// caller in the request's audit context.
//
// Per-request state travels in an explicit RequestContext: request tasks are
// coroutines that move between threads, so nothing here is thread-local.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/device_store.h"
#include "foundation/token.h"
#include "auth/peer.h"
#include "lib/reply.h"
#include "lib/json_record.h"
#include "auth/ratelimit.h"

namespace quarlo {

// A signed request is fresh when its time is at most this far from the
// wall clock, either way (exactly this far still passes).
inline constexpr std::int64_t kSignatureSkewMs = 60000;

// Each reason is also the text of its 401 reply.
enum class AuthFailure { kUnauthorized, kStaleSignature, kReplayedSignature };
std::string_view auth_failure_text(AuthFailure failure);

// What a handler gets for an authenticated request. The admin token gives
// role `full`, every flag, no lists and no device id.
struct AuthedCaller {
  DevicePermissions permissions;  // a copy of the stored values
  std::optional<std::string> device_id;
  bool operator==(const AuthedCaller&) const = default;
};

// The audit actor of the admin token, whose caller has no device id.
inline constexpr std::string_view kAdminActor = "token";
// Who a caller is in audit entries: its device id, or "token".
std::string caller_actor(const AuthedCaller& caller);

struct Authenticated {
  AuthedCaller caller;
};
struct Unauthorized {
  AuthFailure reason;
};
// The client is locked out; nothing was checked or counted.
struct LockedOut {};
using AuthOutcome = std::variant<Authenticated, Unauthorized, LockedOut>;

// Who acted, for audit entries written while the request runs.
struct RequestActor {
  std::string actor;  // the device id, or "token"
  std::string role;   // "full", "operate" or "view"
  bool operator==(const RequestActor&) const = default;
};

// The two per-request records the request gate opens: the failure slot and
// the audit context. A default-made context is closed (outside the gate) and
// skips every write.
class RequestContext {
 public:
  RequestContext() = default;
  // What the gate makes for each request: open and empty.
  static RequestContext open_request();

  bool is_open() const { return open_; }

  // The outcome of the last authentication: nothing for success.
  void record_auth_result(std::optional<AuthFailure> failure);
  // The reason in the slot; nothing when closed, empty or success.
  std::optional<AuthFailure> auth_failure() const;

  void set_actor(RequestActor actor);
  // The successful caller; nothing when closed or not authenticated.
  const std::optional<RequestActor>& actor() const { return actor_; }

 private:
  bool open_ = false;
  std::optional<std::optional<AuthFailure>> slot_;  // outer: written at all
  std::optional<RequestActor> actor_;
};

// Unix milliseconds, negative before 1970.
using WallClockMs = std::function<std::int64_t()>;

struct AuthClocks {
  MonotonicClock monotonic;  // default: the steady clock
  WallClockMs wall_ms;       // default: the system clock
};

// Everything authentication reads and feeds; part of the daemon's shared
// state. Each member guards itself.
class AuthState {
 public:
  explicit AuthState(std::string admin_token, DeviceTable devices = {}, AuthClocks clocks = {});
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  // The admin token in force: taken at start, replaced by a rotation so
  // that the old one is refused from the next request on.
  std::string admin_token() const;
  void replace_admin_token(std::string token);
  // A token rotated by the command line (which never talks to the daemon)
  // must lock the old one out at once: when QUARLO_TOKEN does not set the
  // token and the token file is another file or was changed since it was
  // last read, the token it holds is made the one in force. A blank or
  // unreadable file changes nothing. Called before each admin check.
  void pick_up_rotated_token();

  DeviceStore devices;
  FailureLimiter bad_credentials;
  FailureLimiter replays;
  NonceCache nonces;
  const WallClockMs wall_ms;

 private:
  mutable std::mutex token_mu_;
  std::string admin_token_;
  std::optional<TokenFileVersion> token_file_seen_;  // the file as last read
};

// Authenticates one request. `method` is the upper-case method name; `path`
// is what the device signs: the route's path with its parameters filled in,
// and for routes that read query parameters the target as sent ("?" and
// query included). `peer` is the connection's IP address.
AuthOutcome authenticate_request(AuthState& state, RequestContext& ctx, std::string_view method,
                                 std::string_view path, const RequestHeaders& headers,
                                 const PeerAddress& peer);

// The check every /admin handler makes first: nothing to pass, else the
// reply to send (403 unless from the machine itself without forwarding or
// channel headers; 429 while locked out; 401 for anything but the admin
// token).
std::optional<ErrorReply> authorize_admin(AuthState& state, RequestContext& ctx,
                                          std::string_view method, std::string_view path,
                                          const RequestHeaders& headers, const PeerAddress& peer);

// 401 with the reason in the failure slot ("unauthorized" when there is none).
ErrorReply unauthorized_reply(const RequestContext& ctx);
// 403 "admin API is loopback-only".
ErrorReply admin_loopback_only_reply();
// 429 "too many failed attempts": the admin check, key rotation and device
// self-removal answer a lockout with it; other device routes answer 401.
ErrorReply too_many_attempts_reply();

// The caller's effective permissions (GET /devices/me, the session socket's
// permissions message): members in byte order, role rule applied, and the
// folders the caller may reach under the computer's allowed roots.
json::Json caller_permissions_json(const std::optional<std::string>& device_id,
                                   const DevicePermissions& permissions);

// What session management knows about which devices may open a session (its
// device pins). Session management provides the daemon's implementation.
class SessionDevicePins {
 public:
  virtual ~SessionDevicePins() = default;
  // True while the session refuses every device (starting, or a failed pin).
  virtual bool session_refuses_all_devices(std::string_view session_id) const = 0;
  // The session's current pin, asked of its host, admits the device; with no
  // pin list every caller is admitted, with one a caller without a device id
  // is not.
  virtual bool device_admitted_by_pin(std::string_view session_id,
                                      const std::optional<std::string>& device_id) const = 0;
  // The same over a briefly cached pin list; false for an invalid id.
  virtual bool device_passes_pin_cached(std::string_view session_id,
                                        const std::optional<std::string>& device_id) const = 0;
  // What the cached check would answer when it need not ask the host;
  // nothing otherwise. Never blocks.
  virtual std::optional<bool> device_passes_pin_if_fresh(
      std::string_view /*session_id*/, const std::optional<std::string>& /*device_id*/) const {
    return std::nullopt;
  }
};

// The session's pin, read afresh, admits the device: a valid id, not
// refusing every device, and the device in its list (or no list).
bool session_pin_admits(const SessionDevicePins& pins, std::string_view session_id,
                        const std::optional<std::string>& device_id);
// The caller may open the session: its pin admits the device and the
// caller's `allowedSessions` lists it.
bool device_may_open_session(const SessionDevicePins& pins, const AuthedCaller& caller,
                             std::string_view session_id);
// A session (if any) is visible to the device: its cached pin admits the
// device and the allowed sessions, when present, list it.
bool session_visible_to_device(const SessionDevicePins& pins,
                               const std::optional<std::string>& session_id,
                               const std::optional<std::string>& device_id,
                               const std::optional<std::vector<std::string>>& allowed_sessions);

}  // namespace quarlo
