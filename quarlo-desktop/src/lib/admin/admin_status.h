// The daemon's status as the desktop reads it: GET /admin/status read into
// `AdminStatus` by the record layer's rules (integers only, in range; the
// key that breaks a rule is named), and the record written back for the
// page in the page's member order. No state; any thread (the fetch blocks
// it for up to 1.8 s).
#pragma once

#include <string>

#include "lib/json_record.h"
#include "lib/result.h"
#include "quarlo-desktop/src/lib/admin_types.h"

namespace quarlo::desktop {

// The reply body as a status; the failure is the reader's text.
Result<AdminStatus> read_admin_status(const json::Json& body);

// The client's failures unchanged; a body that breaks the rules is kind
// "internal" with the detail "bad status body: " and the reader's text.
Result<AdminStatus, AdminCallError> fetch_admin_status();

// "running" ... "previewTunnel" always (absent ones null), then "keepAwake"
// and "devicesRev" only when present.
json::OrderedJson admin_status_to_json(const AdminStatus& status);

}  // namespace quarlo::desktop
