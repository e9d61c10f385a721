#include "quarlo-desktop/src/lib/ipc/commands_remote.h"

#include "foundation/cloud_link.h"
#include "lib/json_record.h"
#include "quarlo-desktop/src/lib/download_page.h"
#include "quarlo-desktop/src/lib/exit_path.h"
#include "quarlo-desktop/src/lib/opener.h"
#include "quarlo-desktop/src/lib/remote_switch.h"

namespace quarlo::desktop {
namespace {

const char* boolean(bool v) { return v ? "true" : "false"; }

BridgeReply reply_tunnel_status(DesktopServices& services) {
  auto status = tunnel_status(services);
  if (!status) return reply_error(status.error());
  return reply_value(status->json());
}

// Only a web address goes to the browser: the address comes from a reply
// of the cloud, and the opener would open a file or run a handler too.
bool is_https_address(std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  if (address.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = address[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string TunnelStatus::json() const {
  return std::string(R"({"available":)") + boolean(available) + R"(,"enabled":)" + boolean(enabled) +
         R"(,"running":)" + boolean(running) + R"(,"cloudLinked":)" + boolean(cloud_linked) +
         R"(,"linkInvalid":)" + boolean(link_invalid) + "}";
}

Result<TunnelStatus> tunnel_status(DesktopServices& services) {
  TunnelStatus s;
  const bool linked = load_cloud_link().has_value();
  if (linked) {
    auto dropped = services.remote_access_dropped();
    if (!dropped) return fail(std::move(dropped).error());
    s.link_invalid = *dropped;
    s.enabled = services.remote_access_wanted();
    if (!s.link_invalid) {
      auto running = services.remote_access_running();
      if (!running) return fail(std::move(running).error());
      s.running = *running;
    }
  } else {
    s.enabled = services.remote_access_wanted();
    auto running = services.remote_access_running();
    if (!running) return fail(std::move(running).error());
    s.running = *running;
  }
  s.available = s.cloud_linked = linked;
  return s;
}

BridgeReply tunnel_status_command(DesktopServices& services) { return reply_tunnel_status(services); }

BridgeReply tunnel_set_command(DesktopServices& services, const DesktopContext& context, bool enabled) {
  if (enabled) {
    // A claim that failed a minute ago must not hold this start back.
    services.clear_failed_claim_time();
    if (!persist_remote_access(context.data_dir, true)) return reply_error(kRemoteNotSaved);
    if (auto started = services.start_remote_access(); !started) {
      (void)persist_remote_access(context.data_dir, false);
      services.write_remote_status();
      return reply_error(started.error());
    }
    services.write_remote_status();
    return reply_tunnel_status(services);
  }
  stop_remote_access_and_clear_log(services);
  if (!persist_remote_access(context.data_dir, false)) {
    services.write_remote_status();
    return reply_error(kRemoteNotSaved);
  }
  services.write_remote_status();
  return reply_tunnel_status(services);
}

BridgeReply cloud_configured_command() { return reply_value("true"); }

BridgeReply update_download_open_command() {
  auto address = download_page_address();
  if (!address) return reply_error(kCheckUpdatesFirst);
  if (!is_https_address(*address)) return reply_error(kDownloadNotOpened);
  if (!open_with_default_handler(*address)) return reply_error(kDownloadNotOpened);
  return reply_value("null");
}

BridgeReply policy_refusal_command(DesktopServices& services) {
  auto reason = services.policy_refusal_reason();
  if (!reason) return reply_value("null");
  std::string out = R"({"reason":)";
  json::append_json_string(out, *reason);
  return reply_value(out + "}");
}

}  // namespace quarlo::desktop
