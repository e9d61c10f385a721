#include "quarlo-desktop/src/lib/ipc/ipc_reply.h"

namespace quarlo::desktop {
namespace {

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text)
    json::append_json_string(out, *text);
  else
    out += "null";
}

}  // namespace

std::string admin_error_json(const AdminCallError& error) {
  std::string out = "{\"kind\":";
  json::append_json_string(out, error.kind);
  out += ",\"status\":";
  out += error.status ? std::to_string(*error.status) : "null";
  out += ",\"message\":";
  json::append_json_string(out, error.message);
  out += ",\"fields\":";
  out += error.fields ? json::dump(*error.fields) : "null";
  out += ",\"detail\":";
  append_optional_text(out, error.detail);
  if (error.code) {
    out += ",\"code\":";
    json::append_json_string(out, *error.code);
  }
  out += "}";
  return out;
}

BridgeReply reply_admin_error(const AdminCallError& error) { return reply_error_json(admin_error_json(error)); }

BridgeReply reply_cloud_error(const CloudCallError& error) { return reply_error_json(json::dump(cloud_error_json(error))); }

BridgeReply reply_json(const json::Json& value) { return reply_value(json::dump(value)); }

AdminCallError admin_not_built(std::string_view command) {
  AdminCallError e;
  e.kind = "internal";
  e.message = std::string(kAdminInternalMessage);
  e.detail = "not built yet: " + std::string(command);
  return e;
}

CloudCallError cloud_not_built(std::string_view command) {
  return cloud_internal_error("not built yet: " + std::string(command));
}

}  // namespace quarlo::desktop
