#include "quarlo-desktop/src/lib/ipc/ipc_reply.h"

#include "quarlo-desktop/src/lib/admin/admin_client.h"

namespace quarlo::desktop {

BridgeReply reply_admin_error(const AdminCallError& error) { return reply_error_json(admin_error_to_json(error)); }

BridgeReply reply_cloud_error(const CloudCallError& error) { return reply_error_json(json::dump(cloud_error_json(error))); }

BridgeReply reply_json(const json::Json& value) { return reply_value(json::dump(value)); }

}  // namespace quarlo::desktop
