// Entry points of the program's roles and the routines of its commands.
#pragma once

#include <string>
#include <vector>

#include "app/command.h"

namespace quarlo::cli {

// The hidden roles `session-host`, `session-host-watch` and
// `session-host-info`, dispatched by hand from main before any parsing.
bool is_hidden_role(const char* word);
// Every argument must be UTF-8 ("<role word>: arguments must be UTF-8",
// status 2); the role then ends the process itself.
int run_hidden_role(int argc, char** argv);

// Everything else: the command tree, then the command's routine. Returns the
// status to end with when the routine returns.
int run_cli(int argc, char** argv);

// The routine of a command: returns when it completed (status 0) or ends
// the process itself (exit_with_error, an attach, the daemon).
using CommandRoutine = int (*)(const Command& command);

// `server`: the daemon, until SIGINT or SIGTERM.
int run_server_command(const Command& command);

// The background service: `start` (also `install`, `upgrade`, `enable`),
// `stop` (also `disable`), `restart` and `uninstall`.
int run_start_command(const Command& command);
int run_stop_command(const Command& command);
int run_restart_command(const Command& command);
int run_uninstall_command(const Command& command);

// `update`: check, ask or install.
int run_update_command(const Command& command);

// The device commands and `pair`.
int run_device_list_command(const Command& command);
int run_device_show_command(const Command& command);
int run_device_revoke_command(const Command& command);
// `device block` and `device unblock`.
int run_device_block_command(const Command& command);
int run_device_rename_command(const Command& command);
int run_device_role_command(const Command& command);
int run_device_lockouts_command(const Command& command);
int run_device_unlock_command(const Command& command);
int run_device_repair_command(const Command& command);
// `device allow` and `device deny`.
int run_device_allow_command(const Command& command);
int run_device_folders_command(const Command& command);
int run_device_sessions_command(const Command& command);
int run_device_agents_command(const Command& command);

// The session commands.
int run_session_list_command(const Command& command);
int run_session_new_command(const Command& command);
int run_session_attach_command(const Command& command);
int run_session_quit_command(const Command& command);
int run_session_rename_command(const Command& command);

// `logs`.
int run_logs_command(const Command& command);

// `audit` (`audit days`), `audit show`, `audit delete`; `config` (`config
// show`), `config name`, `config audit`.
int run_audit_days_command(const Command& command);
int run_audit_show_command(const Command& command);
int run_audit_delete_command(const Command& command);
int run_config_show_command(const Command& command);
int run_config_name_command(const Command& command);
int run_config_audit_command(const Command& command);

// `doctor`; `support send` and `support details`.
int run_doctor_command(const Command& command);
int run_support_send_command(const Command& command);
int run_support_details_command(const Command& command);

// `status`, `token`, `rotate-token`, `notice`.
int run_status_command(const Command& command);
int run_token_command(const Command& command);
int run_rotate_token_command(const Command& command);
int run_notice_command(const Command& command);

// `remote on`, `remote off`, `remote status`.
int run_remote_on_command(const Command& command);
int run_remote_off_command(const Command& command);
int run_remote_status_command(const Command& command);

// `cloud login`, `cloud link`, `cloud unlink` (`cloud logout`), `cloud status`.
int run_cloud_login_command(const Command& command);
int run_cloud_link_command(const Command& command);
int run_cloud_unlink_command(const Command& command);
int run_cloud_status_command(const Command& command);

// `pair` and `device pair`.
int run_pair_command(const Command& command);

// Hidden: `native-attach <id>` joins this terminal to a session;
// `native-attach-guard` is the helper that restores the terminal when the
// attach client is killed. Both read their own arguments (those after their
// word): a session id may begin with "-".
int run_native_attach_command(const std::vector<std::string>& args);
int run_native_attach_guard_command(const std::vector<std::string>& args);

}  // namespace quarlo::cli
