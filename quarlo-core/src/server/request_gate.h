// The request gate: the middleware around every route and the fallback
// answers. For each request it opens the request context (the failure slot
// and audit actor that authentication fills), refuses relayed plaintext
// that did not come through the end-to-end channel, keeps /admin to this
// computer itself, and once the answer exists records a refusal of an
// authenticated caller in the audit log. Authentication and permissions are
// the routes' business.
#pragma once

#include <optional>
#include <string>

#include "server/router.h"

namespace quarlo {

class AppState;

// The close code and reason a refused plaintext WebSocket gets.
inline constexpr std::uint16_t kPolicyViolationClose = 1008;
inline constexpr std::string_view kE2eRequiredReason = "e2e_required";

// The path the gate judges: the target before any "?", "/" when empty.
std::string gate_path(const Request& req);

// Relayed plaintext: nothing to let the request on, else the refusal (426
// with e2e_required, carrying a WebSocket refusal for an upgrade) after one
// line on standard error. Requests from the network or from this computer
// without forwarding headers are never relayed; the end-to-end channel and
// /health, /whoami (plain requests) and /e2e (upgrades) always pass, and so
// does everything while relayPlaintext allows it.
std::optional<HttpResponse> relay_check(const Request& req);

// /admin paths: nothing when the peer is this computer, without forwarding
// or channel headers; else 403 "admin API is loopback-only". Before any
// authentication, so such a refusal is never audited.
std::optional<HttpResponse> admin_check(const Request& req);

// What the gate hands the refused-request audit after an answer: only for a
// 403 to a caller that authentication accepted.
struct RefusedRequest {
  std::string actor;
  std::string role;
  std::string method;
  std::string path;
  bool operator==(const RefusedRequest&) const = default;
};
std::optional<RefusedRequest> refused_request_to_audit(const Request& req,
                                                       const HttpResponse& res);

// The gate itself; `next` is the route table's own dispatch, called at most
// once with the request unchanged.
HttpResponse request_gate(AppState& state, Request& req, const Router::Next& next);

// What a refused plaintext relay request gets: {"error": "e2e_required",
// "message": ...}.
json::Json e2e_required_body();

}  // namespace quarlo
