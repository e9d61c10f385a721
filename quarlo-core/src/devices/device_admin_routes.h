// The administrator's device routes (admin token, this computer only): the
// device list, removing a device for good, renaming, blocking and
// unblocking, and setting its role and permissions.
//
// Each change is made under the device store's mutex together with the
// save of device-keys.json; a save that fails is answered 500 and, except
// for a removal or a block (a phone being shut out is shut out now), the
// change is undone in memory so that memory and file agree. The revision,
// the device-change broadcast and the audit entry follow once the mutex is
// released; a rename only raises the revision.
#pragma once

#include "server/router.h"

namespace quarlo {

class AppState;

// GET /admin/devices: {"devices": [...]} sorted by id.
HttpResponse admin_devices_list_route(AppState& state, Request& req);
// DELETE /admin/devices/:id: {"ok", "pushTokensRemoved"}.
HttpResponse admin_device_revoke_route(AppState& state, Request& req);
// PATCH /admin/devices/:id {"name"}: {"id", "label", "ok"}.
HttpResponse admin_device_rename_route(AppState& state, Request& req);
// POST /admin/devices/:id/block {"blocked"}: {"blocked", "ok"}.
HttpResponse admin_device_block_route(AppState& state, Request& req);
// POST /admin/devices/:id/role {"role"}: {"id", "ok", "role"}.
HttpResponse admin_device_role_route(AppState& state, Request& req);
// POST /admin/devices/:id/permissions: a partial update; {"ok"}.
HttpResponse admin_device_permissions_route(AppState& state, Request& req);

}  // namespace quarlo
