#include "quarlo-desktop/src/lib/cloud/cloud_error.h"

#include "quarlo-desktop/src/lib/admin_types.h"

namespace quarlo::desktop {

std::string_view cloud_standard_message(std::string_view kind) {
  if (kind == kCloudNetwork) return "Could not reach the cloud. Check your connection and try again.";
  if (kind == kCloudAuth) return "Signing in did not complete. Please try again.";
  if (kind == kCloudCanceled) return "Signing in took too long. Please try again.";
  // The admin client's failures say the same for their own internal kind.
  return kAdminInternalMessage;
}

CloudCallError cloud_error(std::string_view kind, std::optional<std::string> detail) {
  return CloudCallError{std::string(kind), std::string(cloud_standard_message(kind)), std::move(detail)};
}

CloudCallError cloud_internal_error(std::string detail) { return cloud_error(kCloudInternal, std::move(detail)); }

CloudCallError cloud_error_from_admin(const AdminCallError& error) {
  std::string kind = error.kind == "offline" ? std::string(kCloudNetwork) : error.kind;
  return CloudCallError{std::move(kind), error.message, error.detail};
}

json::OrderedJson cloud_error_json(const CloudCallError& error) { return json::to_json(error); }

}  // namespace quarlo::desktop
