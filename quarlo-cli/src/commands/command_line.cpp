// The command line: parse with the command tree, then hand the command to
// its routine. One row per command below, in the order of the tree; a
// routine that a later piece of work builds is a visible seam.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "client/admin_client.h"
#include "app/cli_output.h"
#include "app/command_tree.h"
#include "commands/commands.h"
#include "foundation/install_layout.h"
#include "app/interface_choice.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/utf8.h"
#include "menu/simple_menu.h"
#include "tui/manager.h"

namespace quarlo::cli {
namespace {

int run_native_attach_from_tree(const Command& command) {
  return run_native_attach_command(command.rest);
}
int run_native_attach_guard_from_tree(const Command& command) {
  return run_native_attach_guard_command(command.rest);
}

struct Route {
  CommandId id;
  std::string_view words;
  CommandRoutine routine;
};

// clang-format off
constexpr std::array kRoutes = {
    Route{CommandId::kNone,              "",                    nullptr},  // run_no_command
    Route{CommandId::kMenu,              "menu",                nullptr},  // run_no_command
    Route{CommandId::kSessionList,       "session list",        run_session_list_command},
    Route{CommandId::kSessionNew,        "session new",         run_session_new_command},
    Route{CommandId::kSessionAttach,     "session attach",      run_session_attach_command},
    Route{CommandId::kSessionQuit,       "session quit",        run_session_quit_command},
    Route{CommandId::kSessionRename,     "session rename",      run_session_rename_command},
    Route{CommandId::kServer,            "server",              run_server_command},
    Route{CommandId::kStart,             "start",               run_start_command},
    Route{CommandId::kStop,              "stop",                run_stop_command},
    Route{CommandId::kUpdate,            "update",              run_update_command},
    Route{CommandId::kUninstall,         "uninstall",           run_uninstall_command},
    Route{CommandId::kRestart,           "restart",             run_restart_command},
    Route{CommandId::kStatus,            "status",              run_status_command},
    Route{CommandId::kToken,             "token",               run_token_command},
    Route{CommandId::kNotice,            "notice",              run_notice_command},
    Route{CommandId::kRotateToken,       "rotate-token",        run_rotate_token_command},
    Route{CommandId::kPair,              "pair",                run_pair_command},
    Route{CommandId::kNativeAttach,      "native-attach",       run_native_attach_from_tree},
    Route{CommandId::kNativeAttachGuard, "native-attach-guard", run_native_attach_guard_from_tree},
    Route{CommandId::kDeviceList,        "device list",         run_device_list_command},
    Route{CommandId::kDeviceRevoke,      "device revoke",       run_device_revoke_command},
    Route{CommandId::kDevicePair,        "device pair",         run_pair_command},
    Route{CommandId::kDeviceRepair,      "device repair",       run_device_repair_command},
    Route{CommandId::kDeviceBlock,       "device block",        run_device_block_command},
    Route{CommandId::kDeviceUnblock,     "device unblock",      run_device_block_command},
    Route{CommandId::kDeviceRename,      "device rename",       run_device_rename_command},
    Route{CommandId::kDeviceRole,        "device role",         run_device_role_command},
    Route{CommandId::kDeviceShow,        "device show",         run_device_show_command},
    Route{CommandId::kDeviceAllow,       "device allow",        run_device_allow_command},
    Route{CommandId::kDeviceDeny,        "device deny",         run_device_allow_command},
    Route{CommandId::kDeviceFolders,     "device folders",      run_device_folders_command},
    Route{CommandId::kDeviceSessions,    "device sessions",     run_device_sessions_command},
    Route{CommandId::kDeviceLockouts,    "device lockouts",     run_device_lockouts_command},
    Route{CommandId::kDeviceUnlock,      "device unlock",       run_device_unlock_command},
    Route{CommandId::kDeviceAgents,      "device agents",       run_device_agents_command},
    Route{CommandId::kLogs,              "logs",                run_logs_command},
    Route{CommandId::kDoctor,            "doctor",              run_doctor_command},
    Route{CommandId::kAuditDays,         "audit days",          run_audit_days_command},
    Route{CommandId::kAuditShow,         "audit show",          run_audit_show_command},
    Route{CommandId::kAuditDelete,       "audit delete",        run_audit_delete_command},
    Route{CommandId::kConfigShow,        "config show",         run_config_show_command},
    Route{CommandId::kConfigName,        "config name",         run_config_name_command},
    Route{CommandId::kConfigAudit,       "config audit",        run_config_audit_command},
    Route{CommandId::kSupportSend,       "support send",        run_support_send_command},
    Route{CommandId::kSupportDetails,    "support details",     run_support_details_command},
    Route{CommandId::kCloudLogin,        "cloud login",         run_cloud_login_command},
    Route{CommandId::kCloudLink,         "cloud link",          run_cloud_link_command},
    Route{CommandId::kCloudUnlink,       "cloud unlink",        run_cloud_unlink_command},
    Route{CommandId::kCloudStatus,       "cloud status",        run_cloud_status_command},
    Route{CommandId::kRemoteOn,          "remote on",           run_remote_on_command},
    Route{CommandId::kRemoteOff,         "remote off",          run_remote_off_command},
    Route{CommandId::kRemoteStatus,      "remote status",       run_remote_status_command},
};
// clang-format on

constexpr bool routes_follow_ids() {
  for (std::size_t i = 0; i < kRoutes.size(); ++i)
    if (static_cast<std::size_t>(kRoutes[i].id) != i) return false;
  return true;
}
static_assert(routes_follow_ids(), "one route per command, in the order of CommandId");

// No command, or `menu`: the full-screen view, the simple menu or the help.
int run_no_command(CommandTree& tree, const Command& command) {
  const InterfaceAsked asked{command.id == CommandId::kMenu, command.no_tui,
                             is_interactive_terminal()};
  switch (choose_interface(asked, env_get)) {
    case Interface::kFullScreen:
      run_manager(resolve_port(std::nullopt));
      break;
    case Interface::kSimpleMenu:
      run_simple_menu(resolve_port(std::nullopt));
      break;
    case Interface::kHelp:
      cli_out(tree.root_help());
      break;
  }
  return kExitOk;
}

// The attach client's words, found before the parser: only `--no-tui` may
// stand in front of them.
std::optional<std::size_t> attach_word_at(const std::vector<std::string>& args) {
  std::size_t i = 1;
  while (i < args.size() && args[i] == "--no-tui") ++i;
  if (i < args.size() && (args[i] == "native-attach" || args[i] == "native-attach-guard")) return i;
  return std::nullopt;
}

}  // namespace

std::string_view command_words(CommandId id) { return kRoutes[static_cast<std::size_t>(id)].words; }

int run_cli(int argc, char** argv) {
  install_internal_failure_handler();
  std::vector<std::string> args(argv, argv + argc);
  bool all_text = true;
  for (std::size_t i = 1; i < args.size(); ++i) all_text = all_text && is_valid_utf8(args[i]);
  if (auto at = all_text ? attach_word_at(args) : std::nullopt) {
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(*at) + 1, args.end());
    return args[*at] == "native-attach" ? run_native_attach_command(rest)
                                        : run_native_attach_guard_command(rest);
  }

  std::string program = args.empty() ? std::string("quarlo") : file_name(args.front());
  auto tree = build_cli_command(is_managed_install(), env_get("PORT"), program);
  ParseOutcome outcome = tree->parse(args);
  switch (outcome.kind) {
    case ParseOutcome::Kind::kHelp:
      cli_out(outcome.text);
      return kExitOk;
    case ParseOutcome::Kind::kFailure:
      cli_err(outcome.text);
      return kExitUsage;
    case ParseOutcome::Kind::kCommand:
      break;
  }
  const Command& command = outcome.command;
  CommandRoutine routine = kRoutes[static_cast<std::size_t>(command.id)].routine;
  if (routine == nullptr) return run_no_command(*tree, command);
  return routine(command);
}

}  // namespace quarlo::cli
