// Pairing a phone: the administrator asks for a one-time code (shown as a
// QR code with where and whom the phone reaches), and the phone redeems it
// with its public key to become a paired device with every right.
//
// The code is the phone's only credential on the registration route, so an
// unknown code counts as a failed credential of the client's address and a
// locked-out address cannot register. Both routes run on the blocking pool;
// the pairing lock and the device store's mutex are taken one after the
// other, never one inside the other.
#pragma once

#include "server/router.h"

namespace quarlo {

class AppState;

// The name a code carries when the administrator gave none; the phone's own
// name is used instead.
inline constexpr std::string_view kPairingPlaceholderLabel = "pair";

// POST /admin/devices/pair: an optional body of label, ttlDays and
// allowedRoots; 201 {code, qr, ttlMs}.
HttpResponse admin_pair_route(AppState& state, Request& req);

// POST /devices/register: {code, publicKey, installId?, label?}; 201
// {deviceId, expiresAt}.
HttpResponse devices_register_route(AppState& state, Request& req);

}  // namespace quarlo
