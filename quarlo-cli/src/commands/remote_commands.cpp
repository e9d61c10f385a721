// `remote on`, `remote off` and `remote status`: the remote-access switch in
// config.json and the state the daemon's supervisor publishes in
// remote-status.json. None of them talks to the daemon beyond /health: the
// supervisor reads the switch by itself.
#include <string>

#include "client/admin_client.h"
#include "app/cli_output.h"
#include "commands/commands.h"
#include "foundation/cloud_link.h"
#include "foundation/reach.h"
#include "foundation/settings.h"
#include "commands/status_commands.h"

namespace quarlo::cli {
namespace {

constexpr std::string_view kNotLinkedForRemote =
    "this computer is not linked to an account yet — link it with `quarlo cloud login`, then run "
    "`quarlo remote on` again";

}  // namespace

std::string reach_line(const std::optional<RemoteStatusReport>& report, bool switch_on) {
  std::string value;
  if (!report)
    value = "unknown — restart the server to pick up this version";
  else if (report->state == "on")
    value = "connected: https://" + report->hostname.value_or("");
  else if (report->reason == "link_invalid")
    value = "link invalid — " + std::string(kLinkInvalidText);
  else if (report->state == "retrying")
    value = "can't reach the cloud right now, retrying";
  else if (switch_on)
    value = "not connected";
  else
    value = "not connected (remote access is off)";
  return status_line("reach", value);
}

int run_remote_on_command(const Command&) {
  if (!load_cloud_link()) exit_with_error(kNotLinkedForRemote);
  if (auto set = set_remote_switch(true); !set)
    exit_with_error("could not turn remote access on: " + set.error());
  cli_out("Remote access is on. Your phone can reach this computer from anywhere in a few "
          "seconds.\n");
  if (!daemon_answers(resolve_port(std::nullopt)))
    cli_out("The server is not running — start it with `quarlo start`.\n");
  return kExitOk;
}

int run_remote_off_command(const Command&) {
  if (auto set = set_remote_switch(false); !set)
    exit_with_error("could not turn remote access off: " + set.error());
  cli_out("Remote access is off. Your phone still works on this network.\n");
  return kExitOk;
}

int run_remote_status_command(const Command& command) {
  const std::uint16_t port = resolve_port(command.port);
  const bool on = config_remote_switch();
  cli_out(status_line("remote", on ? "on" : "off"));
  if (!daemon_answers(port)) {
    cli_out(daemon_line(port, false));
    return kExitOk;
  }
  cli_out(reach_line(load_remote_status(), on));
  return kExitOk;
}

}  // namespace quarlo::cli
