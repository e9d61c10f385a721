#include "quarlo-desktop/src/lib/ipc/commands_service.h"

#include "foundation/host.h"
#include "lib/json_record.h"

namespace quarlo::desktop {
namespace {

BridgeReply reply_string(std::string_view text) {
  std::string out;
  json::append_json_string(out, text);
  return reply_value(std::move(out));
}

BridgeReply reply_done(const Status& done) { return done ? reply_value("null") : reply_error(done.error()); }

}  // namespace

BridgeReply default_host_label_command() { return reply_string(hostname_label()); }

BridgeReply admin_endpoint_command(DesktopServices& services) {
  return reply_value(R"({"host":"127.0.0.1","port":)" + std::to_string(services.daemon_port()) + "}");
}

BridgeReply service_info_command(DesktopServices& services) {
  auto label = services.installed_service_label();
  if (!label) return reply_error(label.error());
  auto supported = services.service_manager_available();
  if (!supported) return reply_error(supported.error());
  std::string out = R"({"platform":"linux","manager":"systemd","installed":)";
  out += *label ? "true" : "false";
  out += R"(,"label":)";
  if (*label)
    json::append_json_string(out, **label);
  else
    out += "null";
  out += R"(,"supported":)";
  out += *supported ? "true}" : "false}";
  return reply_value(std::move(out));
}

BridgeReply service_start_command(DesktopServices& services) { return reply_done(services.kickstart_service_unit()); }

BridgeReply service_stop_command(DesktopServices& services) { return reply_done(services.bootout_service_unit()); }

BridgeReply daemon_restart_command(DesktopServices& services) {
  if (services.stop_bundled_server()) {
    // Unlike the start at launch, a daemon found answering is not handed over to.
    switch (services.start_bundled().kind) {
      case DaemonStartOutcome::Kind::kStarted:
        return reply_value("null");
      case DaemonStartOutcome::Kind::kPolicyRefused:
        return reply_error(kRestartPolicyRefused);
      case DaemonStartOutcome::Kind::kDeferred:
      case DaemonStartOutcome::Kind::kFailed:
        break;
    }
    return reply_error(kRestartFailed);
  }
  auto label = services.installed_service_label();
  if (!label) return reply_error(label.error());
  if (!*label) return reply_error(kServiceNotInstalled);
  return reply_done(services.restart_service_unit());
}

BridgeReply attach_session_command(DesktopServices& services, std::string_view id,
                                   const std::optional<std::string>& name, bool force) {
  auto outcome = services.open_session_terminal(id, name, force);
  if (!outcome) return reply_error(outcome.error());
  return reply_string(*outcome);
}

}  // namespace quarlo::desktop
