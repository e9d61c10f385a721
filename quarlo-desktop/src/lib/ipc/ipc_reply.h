// How a page command's outcome is written for the page: the value as
// compact JSON, or one of the error values, an argument error or a
// sentence (a JSON string), an `AdminCallError` or a `CloudCallError` (a
// JSON object). Plain values sort their members by name; the error records
// keep their declared order. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarlo-desktop/src/lib/admin_types.h"
#include "quarlo-desktop/src/lib/cloud/cloud_error.h"
#include "quarlo-desktop/src/lib/shell_ops.h"

namespace quarlo::desktop {

// The page's form of an admin failure (admin_error_to_json).
BridgeReply reply_admin_error(const AdminCallError& error);
BridgeReply reply_cloud_error(const CloudCallError& error);
// A plain JSON value: members sorted by name.
BridgeReply reply_json(const json::Json& value);

}  // namespace quarlo::desktop
