#include "cloud/cloud_linking.h"

#include <unistd.h>

#include "foundation/audit.h"
#include "foundation/cloud_notices.h"
#include "foundation/home.h"
#include "foundation/secret_store.h"
#include "lib/files.h"

namespace quarlo {

void write_cloud_link_file(const CloudLink& link) {
  if (!ensure_data_dir()) return;
  // The token is never readable by others, not even for a moment.
  (void)write_file_atomic(cloud_link_file_path(), json::dump_pretty(json::to_json(link)), 0600);
}

void link_cloud(std::string_view token) {
  const CloudLink next{cloud_base_url(), std::string(token)};
  const auto current = load_cloud_link();
  if (!current || *current != next) {
    record_audit_event("token", "full", AuditKind::kCloudLink, std::nullopt,
                       json::Json{{"cloud", next.url}});
  }
  if (!write_secret(kCloudLinkSecret, json::encode(next))) write_cloud_link_file(next);
  drop_needs_relink();
}

void unlink_cloud() {
  if (load_cloud_link())
    record_audit_event("token", "full", AuditKind::kCloudUnlink, std::nullopt, json::Json::object());
  for (std::string_view name : {kCloudLinkSecret, kTunnelTokenSecret, kTunnelHostnameSecret,
                                kRelinkSecret, kNoticeSecret})
    (void)delete_secret(name);
  ::unlink(cloud_link_file_path().c_str());
  ::unlink(relink_file_path().c_str());
}

}  // namespace quarlo
