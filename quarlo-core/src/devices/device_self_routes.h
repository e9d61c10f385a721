// A paired phone's own device routes, without the admin token: what it may
// do (GET /devices/me), unpairing itself (DELETE /devices/me), and replacing
// its signing key and installation id (POST /devices/rotate).
//
// A rotation is proven twice with the current key: the request's own
// signature, and a signed statement that names the new key and carries the
// request's nonce, so a captured statement cannot be sent again.
#pragma once

#include <optional>
#include <string>

#include "auth/peer.h"
#include "server/router.h"

namespace quarlo {

class AppState;

// The x-nonce value when it is visible ASCII; nothing otherwise (the
// statement's nonce line is then empty).
std::optional<std::string> request_nonce(const RequestHeaders& headers);

// GET /devices/me: the caller's permission view (a lockout answers 401).
HttpResponse device_me_route(AppState& state, Request& req);
// DELETE /devices/me: 204 (a lockout answers 429).
HttpResponse device_unpair_route(AppState& state, Request& req);
// POST /devices/rotate {publicKey, installId, signature}: {deviceId, ok}.
HttpResponse device_rotate_route(AppState& state, Request& req);

}  // namespace quarlo
