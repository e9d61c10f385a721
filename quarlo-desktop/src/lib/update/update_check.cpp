#include "quarlo-desktop/src/lib/update/update_check.h"

#include "foundation/cloud_link.h"
#include "lib/files.h"
#include "lib/json_record.h"
#include "quarlo-desktop/src/lib/identity.h"

namespace quarlo::desktop {

std::uint32_t PendingUpdates::add(UpdateManifest manifest) {
  std::lock_guard lock(mu_);
  const std::uint32_t rid = next_++;
  updates_[rid] = std::move(manifest);
  return rid;
}

std::optional<UpdateManifest> PendingUpdates::find(std::uint32_t rid) const {
  std::lock_guard lock(mu_);
  auto it = updates_.find(rid);
  if (it == updates_.end()) return std::nullopt;
  return it->second;
}

void PendingUpdates::remove(std::uint32_t rid) {
  std::lock_guard lock(mu_);
  updates_.erase(rid);
}

PendingUpdates& pending_updates() {
  static PendingUpdates* table = new PendingUpdates;
  return *table;
}

UpdateCheckSettings update_check_settings(const DesktopContext& context) {
  UpdateCheckSettings s;
  s.origin = cloud_base_url();
  s.running_version = std::string(kDesktopVersion);
  if (context.support_dir) s.day_file = path_join(*context.support_dir, kCheckDayName);
  return s;
}

BridgeReply update_check_command(const UpdateCheckSettings& settings, PendingUpdates& pending) {
  UpdateQuery query{settings.origin, std::string(kDesktopUpdatePlatform), settings.running_version,
                    settings.day_file, settings.timeout, settings.now};
  CheckResult result = fetch_update(query, update_http_client(settings.running_version));
  switch (result.kind) {
    case CheckResult::Kind::kFailed:
      return reply_error(kCheckFailed);
    case CheckResult::Kind::kUpToDate:
      return reply_value("null");
    case CheckResult::Kind::kAvailable:
      break;
  }
  const UpdateManifest& m = result.manifest;
  std::string out = "{\"rid\":" + std::to_string(pending.add(m)) + ",\"currentVersion\":";
  json::append_json_string(out, settings.running_version);
  out += ",\"version\":";
  json::append_json_string(out, m.version);
  out += ",\"date\":null,\"body\":";
  if (m.notes)
    json::append_json_string(out, *m.notes);
  else
    out += "null";
  out += ",\"rawJson\":" + result.raw_json + "}";
  return reply_value(std::move(out));
}

BridgeReply update_download_check_command() { return reply_value(R"({"mode":"self"})"); }

}  // namespace quarlo::desktop
