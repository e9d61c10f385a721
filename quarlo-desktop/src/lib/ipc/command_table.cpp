#include "quarlo-desktop/src/lib/ipc/command_table.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "quarlo-desktop/src/lib/admin/admin_commands.h"
#include "quarlo-desktop/src/lib/admin/admin_devices.h"
#include "quarlo-desktop/src/lib/admin/admin_sessions.h"
#include "quarlo-desktop/src/lib/bundled_server.h"
#include "quarlo-desktop/src/lib/cloud/cloud_commands.h"
#include "quarlo-desktop/src/lib/cloud/link_commands.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/diagnostics.h"
#include "quarlo-desktop/src/lib/error_reports.h"
#include "quarlo-desktop/src/lib/runtime_io.h"

#include "quarlo-desktop/src/lib/ipc/commands_login.h"
#include "quarlo-desktop/src/lib/ipc/commands_remote.h"
#include "quarlo-desktop/src/lib/ipc/commands_service.h"
#include "quarlo-desktop/src/lib/ipc/ipc_reply.h"
#include "quarlo-desktop/src/lib/reporting.h"
#include "quarlo-desktop/src/lib/setup.h"
#include "quarlo-desktop/src/lib/status_poller.h"
#include "quarlo-desktop/src/lib/support.h"
#include "quarlo-desktop/src/lib/support_cases.h"
#include "quarlo-desktop/src/lib/update/update_check.h"

namespace quarlo::desktop {
namespace {

// The first argument error among the readings, in table order.
template <class... Read>
std::optional<BridgeReply> first_error(const Read&... read) {
  std::optional<BridgeReply> found;
  ((!found && !read ? (void)(found = reply_error(read.error())) : (void)0), ...);
  return found;
}

BridgeReply reply_bool(bool v) { return reply_value(v ? "true" : "false"); }

BridgeReply reply_status(const Status& done) { return done ? reply_value("null") : reply_error(done.error()); }

// A cloud link command's outcome for the page: its JSON, or the error object.
BridgeReply cloud_answer(const CloudLinkReply& reply) {
  return reply ? reply_json(*reply) : reply_cloud_error(reply.error());
}

// An admin command's outcome for the page: its JSON, or the error object.
BridgeReply answer(const AdminCommandReply& reply) {
  return reply ? reply_value(*reply) : reply_admin_error(reply.error());
}

// The admin commands whose only argument is the text `id`.
IpcCommand admin_one_text(std::string name, AdminCommandReply (*body)(DesktopServices&, std::string_view)) {
  std::string command = name;
  return {std::move(name), Runs::kTask,
          [command, body](const IpcPayload& p) {
            auto id = read_text_arg(command, "id", p);
            if (auto e = first_error(id)) return *e;
            return answer(body(desktop_services(), *id));
          },
          {}};
}

// The admin commands taking the texts `id` and a second text.
IpcCommand admin_two_texts(std::string name, std::string second,
                           AdminCommandReply (*body)(DesktopServices&, std::string_view, std::string_view)) {
  std::string command = name;
  return {std::move(name), Runs::kTask,
          [command, second, body](const IpcPayload& p) {
            auto id = read_text_arg(command, "id", p);
            auto other = read_text_arg(command, second, p);
            if (auto e = first_error(id, other)) return *e;
            return answer(body(desktop_services(), *id, *other));
          },
          {}};
}

// An admin command of the blocking pool; `work` reads the arguments and
// answers itself, or gives the body's outcome.
template <class Work>
IpcCommand admin_task(std::string name, Work work) {
  CommandWork run = [work](const IpcPayload& p) -> BridgeReply {
    if constexpr (std::is_same_v<std::invoke_result_t<Work, const IpcPayload&>, BridgeReply>)
      return work(p);
    else
      return answer(work(p));
  };
  return {std::move(name), Runs::kTask, std::move(run), {}};
}

std::vector<IpcCommand> now_commands(const IpcEnv& env) {
  const DesktopContext& cx = env.context;
  StatusBoard* board = env.board;
  auto services = [chosen = env.services]() -> DesktopServices& { return chosen ? *chosen : desktop_services(); };
  std::vector<IpcCommand> t;
  t.push_back({"status_snapshot", Runs::kNow, [board](const IpcPayload&) {
                 // Copied out under the board's lock; written after it is released.
                 auto snapshot = board ? board->snapshot() : std::nullopt;
                 return reply_value(snapshot ? std::move(*snapshot) : "null");
               }});
  t.push_back({"usage_notice_pending", Runs::kNow,
               [cx](const IpcPayload&) { return reply_bool(usage_notice_pending(cx)); }});
  t.push_back({"ack_usage_notice", Runs::kNow,
               [cx](const IpcPayload&) { return reply_status(ack_usage_notice(cx)); }});
  t.push_back({"crash_reporting_enabled", Runs::kNow,
               [cx](const IpcPayload&) { return reply_bool(crash_reporting_enabled(cx)); }});
  t.push_back({"set_crash_reporting", Runs::kNow, [cx](const IpcPayload& p) {
                 auto on = read_bool_arg("set_crash_reporting", "on", p);
                 if (auto e = first_error(on)) return *e;
                 return reply_status(set_crash_reporting(cx, *on));
               }});
  t.push_back({"launch_at_login", Runs::kNow, [cx](const IpcPayload&) { return launch_at_login_command(cx); }});
  t.push_back({"set_launch_at_login", Runs::kNow, [cx](const IpcPayload& p) {
                 auto on = read_bool_arg("set_launch_at_login", "on", p);
                 if (auto e = first_error(on)) return *e;
                 return set_launch_at_login_command(cx, *on);
               }});
  t.push_back({"record_error", Runs::kNow, [cx](const IpcPayload& p) {
                 auto what = read_text_arg("record_error", "what", p);
                 auto message = read_text_arg("record_error", "message", p);
                 auto stack = read_opt_text_arg("record_error", "stack", p);
                 if (auto e = first_error(what, message, stack)) return *e;
                 handle_record_error(cx, *what, *message, *stack);
                 return reply_value("null");
               }});
  t.push_back({"default_host_label", Runs::kNow, [](const IpcPayload&) { return default_host_label_command(); }});
  using ServiceCommand = BridgeReply (*)(DesktopServices&);
  for (auto [name, command] : {std::pair<const char*, ServiceCommand>{"admin_endpoint", admin_endpoint_command},
                               {"service_info", service_info_command},
                               {"service_start", service_start_command},
                               {"service_stop", service_stop_command},
                               {"daemon_restart", daemon_restart_command},
                               {"tunnel_status", tunnel_status_command},
                               {"policy_refusal", policy_refusal_command}})
    t.push_back({name, Runs::kNow, [services, command](const IpcPayload&) { return command(services()); }});
  t.push_back({"attach_session", Runs::kNow, [services](const IpcPayload& p) {
                 auto id = read_text_arg("attach_session", "id", p);
                 auto name = read_opt_text_arg("attach_session", "name", p);
                 auto force = read_opt_bool_arg("attach_session", "force", p);
                 if (auto e = first_error(id, name, force)) return *e;
                 return attach_session_command(services(), *id, *name, force->value_or(false));
               }});
  t.push_back({"tunnel_set", Runs::kNow, [services, cx](const IpcPayload& p) {
                 auto enabled = read_bool_arg("tunnel_set", "enabled", p);
                 if (auto e = first_error(enabled)) return *e;
                 return tunnel_set_command(services(), cx, *enabled);
               }});
  t.push_back({"cloud_configured", Runs::kNow, [](const IpcPayload&) { return cloud_configured_command(); }});
  t.push_back(
      {"update_download_open", Runs::kNow, [](const IpcPayload&) { return update_download_open_command(); }});
  t.push_back({"support_cases", Runs::kNow, [cx](const IpcPayload&) { return reply_value(support_cases_reply(cx)); }});
  return t;
}

std::vector<IpcCommand> admin_commands(const IpcEnv& env) {
  std::vector<IpcCommand> t;
  t.push_back(admin_task("admin_status", [](const IpcPayload&) { return admin_status(desktop_services()); }));
  t.push_back(admin_task("admin_devices", [](const IpcPayload&) { return admin_devices(desktop_services()); }));
  t.push_back(admin_task("admin_sessions", [home = env.context.home](const IpcPayload&) {
    return admin_sessions(desktop_services(), home);
  }));
  for (const AdminRead& read : kAdminReads)
    t.push_back(admin_task(std::string(read.command),
                           [path = read.path](const IpcPayload&) { return admin_read(desktop_services(), path); }));
  t.push_back(
      admin_task("admin_auth_unlock", [](const IpcPayload&) { return admin_auth_unlock(desktop_services()); }));
  t.push_back({"admin_pair_device", Runs::kTask, [](const IpcPayload& p) {
                 constexpr const char* c = "admin_pair_device";
                 auto label = read_opt_text_arg(c, "label", p);
                 auto ttl_days = read_opt_number_arg(c, "ttlDays", p);
                 auto roots = read_opt_text_list_arg(c, "allowedRoots", p);
                 if (auto e = first_error(label, ttl_days, roots)) return *e;
                 return answer(admin_pair_device(desktop_services(), *label, *ttl_days, *roots));
               }});
  t.push_back(admin_one_text("admin_revoke_device", admin_revoke_device));
  t.push_back(admin_two_texts("admin_rename_device", "name", admin_rename_device));
  t.push_back(admin_two_texts("admin_set_device_role", "role", admin_set_device_role));
  t.push_back({"admin_set_device_blocked", Runs::kTask, [](const IpcPayload& p) {
                 constexpr const char* c = "admin_set_device_blocked";
                 auto id = read_text_arg(c, "id", p);
                 auto blocked = read_bool_arg(c, "blocked", p);
                 if (auto e = first_error(id, blocked)) return *e;
                 return answer(admin_set_device_blocked(desktop_services(), *id, *blocked));
               }});
  t.push_back({"admin_set_device_permissions", Runs::kTask, [](const IpcPayload& p) {
                 constexpr const char* c = "admin_set_device_permissions";
                 auto id = read_text_arg(c, "id", p);
                 auto patch = read_permissions_patch_arg(c, "patch", p);
                 if (auto e = first_error(id, patch)) return *e;
                 return answer(admin_set_device_permissions(desktop_services(), *id, *patch));
               }});
  t.push_back({"admin_create_session", Runs::kTask, [](const IpcPayload& p) {
                 constexpr const char* c = "admin_create_session";
                 auto id = read_text_arg(c, "id", p);
                 auto agent = read_opt_text_arg(c, "agent", p);
                 auto cwd = read_opt_text_arg(c, "cwd", p);
                 auto roots = read_opt_text_list_arg(c, "roots", p);
                 if (auto e = first_error(id, agent, cwd, roots)) return *e;
                 // Read once: the daemon start may change it at any time.
                 const bool refused = shipped_tool_refused();
                 return answer(admin_create_session(desktop_services(), refused, *id, *agent, *cwd, *roots));
               }});
  t.push_back(admin_two_texts("admin_rename_session", "name", admin_rename_session));
  t.push_back(admin_one_text("admin_kill_session", admin_kill_session));
  t.push_back(admin_task("admin_set_config", [](const IpcPayload& p) {
    auto patch = read_any_arg("admin_set_config", "patch", p);
    if (auto e = first_error(patch)) return *e;
    return answer(admin_set_config(desktop_services(), *patch));
  }));
  t.push_back(admin_task("admin_audit_day", [](const IpcPayload& p) {
    constexpr const char* c = "admin_audit_day";
    auto date = read_text_arg(c, "date", p);
    auto session = read_opt_text_arg(c, "session", p);
    auto limit = read_opt_u32_arg(c, "limit", p);
    if (auto e = first_error(date, session, limit)) return *e;
    return answer(admin_audit_day(desktop_services(), *date, *session, *limit));
  }));
  t.push_back(admin_task("admin_delete_audit_day", [](const IpcPayload& p) {
    auto date = read_text_arg("admin_delete_audit_day", "date", p);
    if (auto e = first_error(date)) return *e;
    return answer(admin_delete_audit_day(desktop_services(), *date));
  }));
  return t;
}

using CloudBody = boost::asio::awaitable<CloudCommandResult> (*)(BlockingPool&);

// A cloud account command: a coroutine on the desktop runtime's loop, its
// blocking steps on the runtime's pool.
IpcCommand cloud_account(std::string name, CloudBody body) {
  IpcCommand c{std::move(name), Runs::kTask, {}, {}};
  c.start = [body](const IpcPayload&, std::function<void(const BridgeReply&)> reply) {
    DesktopRuntime& runtime = desktop_runtime();
    auto task = [body, &runtime, reply]() -> boost::asio::awaitable<void> {
      BridgeReply answer;
      try {
        auto r = co_await body(runtime.blocking());
        answer = r ? reply_json(*r) : reply_cloud_error(r.error());
      } catch (...) {
        report_escaped_exception();
        answer = reply_cloud_error(cloud_internal_error(describe_exception(std::current_exception()).message));
      }
      reply(answer);
    };
    boost::asio::co_spawn(runtime_io(runtime), std::move(task), boost::asio::detached);
  };
  return c;
}

std::vector<IpcCommand> other_tasks(const IpcEnv& env) {
  const DesktopContext& cx = env.context;
  auto services = [chosen = env.services]() -> DesktopServices& { return chosen ? *chosen : desktop_services(); };
  std::vector<IpcCommand> t;
  t.push_back(cloud_account("cloud_login", [](BlockingPool& pool) { return cloud_login(pool); }));
  t.push_back(cloud_account("cloud_logout", [](BlockingPool& pool) { return cloud_logout(pool); }));
  t.push_back(cloud_account("cloud_me", [](BlockingPool& pool) { return cloud_me(pool); }));
  t.push_back({"cloud_status", Runs::kTask, [services](const IpcPayload&) {
                 return cloud_answer(cloud_status(services()));
               }});
  t.push_back({"cloud_unlink", Runs::kTask, [services, cx](const IpcPayload&) {
                 return cloud_answer(cloud_unlink(services(), desktop_runtime().blocking(), cx));
               }});
  t.push_back({"cloud_link_this_mac", Runs::kTask, [services, cx](const IpcPayload& p) {
                 constexpr const char* c = "cloud_link_this_mac";
                 auto team = read_text_arg(c, "teamSlug", p);
                 auto label = read_opt_text_arg(c, "label", p);
                 if (auto e = first_error(team, label)) return *e;
                 BlockingPool& pool = desktop_runtime().blocking();
                 return cloud_answer(cloud_link_this_mac(services(), pool, cx, *team, *label));
               }});
  t.push_back({"cloud_open_web", Runs::kTask, [](const IpcPayload& p) {
                 auto path = read_text_arg("cloud_open_web", "path", p);
                 if (auto e = first_error(path)) return *e;
                 return cloud_answer(cloud_open_web(*path));
               }});
  t.push_back({"send_support_case", Runs::kTask, [cx](const IpcPayload& p) {
                 constexpr const char* c = "send_support_case";
                 auto message = read_text_arg(c, "message", p);
                 auto contact = read_opt_text_arg(c, "contact", p);
                 auto diagnostics = read_opt_text_arg(c, "diagnostics", p);
                 auto kind = read_opt_text_arg(c, "kind", p);
                 if (auto e = first_error(message, contact, diagnostics, kind)) return *e;
                 auto filed = send_support_case(cx, {*message, *contact, *diagnostics, *kind});
                 if (!filed) return reply_error(filed.error());
                 std::string out;
                 write_filed_case_json(*filed, out);
                 return reply_value(std::move(out));
               }});
  t.push_back({"support_case_status", Runs::kTask, [cx](const IpcPayload& p) {
                 auto id = read_text_arg("support_case_status", "id", p);
                 if (auto e = first_error(id)) return *e;
                 auto status = support_case_status(cx, *id);
                 return status ? reply_json(json::Json(*status)) : reply_error(status.error());
               }});
  t.push_back({"support_email_setting", Runs::kTask, [](const IpcPayload&) {
                 return reply_json(json::json_opt_string(support_email_setting()));
               }});
  t.push_back({"update_check", Runs::kTask, [cx](const IpcPayload&) {
                 return update_check_command(update_check_settings(cx), pending_updates());
               }});
  t.push_back(
      {"update_download_check", Runs::kTask, [](const IpcPayload&) { return update_download_check_command(); }});
  t.push_back({"copy_diagnostics", Runs::kTask, [services, cx](const IpcPayload&) {
                 return reply_json(json::Json(copy_diagnostics(services(), cx)));
               }});
  return t;
}

}  // namespace

std::vector<IpcCommand> ipc_command_table(const IpcEnv& env) {
  std::vector<IpcCommand> table = now_commands(env);
  for (auto& c : admin_commands(env)) table.push_back(std::move(c));
  for (auto& c : other_tasks(env)) table.push_back(std::move(c));
  return table;
}

}  // namespace quarlo::desktop
