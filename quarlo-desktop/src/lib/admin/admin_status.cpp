#include "quarlo-desktop/src/lib/admin/admin_status.h"

#include <tuple>

#include "quarlo-desktop/src/lib/admin/admin_client.h"

namespace quarlo::desktop {
namespace {

using json::Json;

// One member by the record layer's codec, its failure naming the key (the
// codec's own text names only the value).
template <class M>
void read_named(const Json& body, AdminStatus& out, const json::Field<AdminStatus, M>& f) {
  auto it = body.find(f.name);
  if (it == body.end()) {
    if (f.presence == json::Presence::kRequired && !json::is_optional<M>::value)
      throw json::DecodeError("missing field `" + std::string(f.name) + "`");
    return;
  }
  try {
    json::Codec<M>::read(*it, out.*(f.member));
  } catch (const json::DecodeError& e) {
    throw json::DecodeError("`" + std::string(f.name) + "`: " + e.what());
  }
}

}  // namespace

Result<AdminStatus> read_admin_status(const Json& body) {
  try {
    if (!body.is_object()) json::invalid_type(body, "struct AdminStatus");
    AdminStatus status;
    std::apply([&](const auto&... f) { (read_named(body, status, f), ...); }, AdminStatus::json_fields());
    return status;
  } catch (const json::DecodeError& e) {
    return fail(std::string(e.what()));
  }
}

Result<AdminStatus, AdminCallError> fetch_admin_status() {
  auto reply = desktop_admin_get("/status", kAdminStatusTimeout);
  if (!reply) return fail(std::move(reply).error());
  auto status = read_admin_status(*reply);
  if (!status) return fail(admin_internal_error("bad status body: " + status.error()));
  return std::move(*status);
}

json::OrderedJson admin_status_to_json(const AdminStatus& status) { return json::to_json(status); }

}  // namespace quarlo::desktop
