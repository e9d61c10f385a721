#include "tui/actions.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "app/cli_text.h"
#include "app/folder_args.h"
#include "auth/device_store.h"
#include "auth/pairing.h"
#include "commands/audit_commands.h"
#include "commands/device_commands.h"
#include "commands/logs_command.h"
#include "tui/pair.h"
#include "commands/session_commands.h"
#include "foundation/home.h"
#include "lib/files.h"
#include "lib/json_record.h"
#include "menu/simple_menu.h"
#include "server/listen.h"

namespace quarlo::cli::tui {
namespace {

constexpr std::string_view kBadName = "A name is 1 to 64 characters.";
constexpr std::string_view kNameNotAccepted = "That name was not accepted — try a shorter one.";
constexpr std::string_view kNoSuchFolder = "There is no such folder on this computer.";
constexpr std::string_view kAlreadyAllowed = "It can already open that folder.";
constexpr std::string_view kLeftSession = "Left the session — it is still running.";

std::string renamed_text(std::string_view name) { return "Renamed to “" + std::string(name) + "”."; }

class Runner {
 public:
  Runner(App& app, CliAdminClient& client, MonoTime now, const ActionWorld& world)
      : app_(app), client_(client), now_(now), world_(world) {}

  void operator()(const action::Pair&) { open_pair_panel(std::nullopt); }
  void operator()(const action::Reconnect& a) { open_pair_panel(a.device_id); }

  void operator()(const action::RenameDevice& a) {
    auto label = validate_device_label(a.name);
    if (!label) return fail(kBadName);
    done(client_.rename_device(a.device_id, *label), renamed_text(*label));
  }
  void operator()(const action::SetAccessLevel& a) {
    done(client_.set_device_role(a.device_id, a.level), "Access set to " + a.level + ".");
  }
  void operator()(const action::SetBlocked& a) {
    done(client_.set_device_blocked(a.device_id, a.blocked),
         a.blocked ? "Blocked. It is disconnected now." : "Unblocked. It can connect again.");
  }
  void operator()(const action::RemoveDevice& a) {
    done(client_.remove_device(a.device_id), "Removed. To use it again, pair it.");
  }
  void operator()(const action::NewSession& a) {
    SessionNewRequest request;
    request.name = a.name;
    request.folders = a.folders;
    request.devices = a.devices;
    request.port = client_.port();
    auto started = run_session_new(request);
    if (!started) return fail(started.error());
    if (started->warning) return fail(*started->warning);
    ok("Started " + a.name.value_or(started->id) + " — press Enter on it to open it.");
  }
  void operator()(const action::ClearLockouts&) {
    auto cleared = client_.clear_lockouts();
    if (!cleared) return fail(admin_failure_text(cleared.error()));
    ok(lockouts_cleared_text(*cleared));
  }
  void operator()(const action::OpenSession& a) {
    if (world_.attach) world_.attach(a.session_id);
    // Whatever the attach did: the session goes on without us. Shown from
    // the return, or it would be over before the first frame.
    if (world_.clock) now_ = world_.clock();
    ok(std::string(kLeftSession));
  }
  void operator()(const action::RenameSession& a) {
    auto renamed = client_.rename_session(a.session_id, a.name);
    if (renamed) return ok(renamed_text(a.name));
    fail(renamed.error() == AdminError::kRejected ? std::string(kNameNotAccepted)
                                                  : admin_failure_text(renamed.error()));
  }
  void operator()(const action::EndSession& a) { done(client_.end_session(a.session_id), "Ended."); }
  void operator()(const action::SetPermissions& a) {
    limits_done(client_.set_device_permissions(a.device_id, permission_changes_json(a.changes)),
                "Saved.");
  }
  void operator()(const action::AddFolder& a) { add_folder(a); }
  void operator()(const action::LoadAgents& a) { load_agents(a.device_id); }
  void operator()(const action::LoadFilterChoices& a) { load_filter_choices(a.which); }

  // The loop's own.
  void operator()(const action::Quit&) {}
  void operator()(const action::Refresh&) {}
  void operator()(const action::RunChild&) {}
  void operator()(const action::StopChild&) {}
  void operator()(const action::OpenViewer&) {}

 private:
  void ok(std::string text) { set_status(app_, std::move(text), true, now_); }
  void fail(std::string_view text) { set_status(app_, std::string(text), false, now_); }
  void done(const AdminStatus& result, std::string success) {
    if (result) return ok(std::move(success));
    fail(admin_failure_text(result.error()));
  }
  // A refused limit points at full paths and agent names.
  void limits_done(const AdminStatus& result, std::string success) {
    if (result) return ok(std::move(success));
    fail(device_limit_error_text(result.error()));
  }

  void open_pair_panel(const std::optional<std::string>& reconnect_id) {
    const auto& devices = app_.snapshot.devices;
    std::string label;
    if (reconnect_id)
      if (const DeviceView* d = find_device_view(devices, *reconnect_id)) label = d->label;
    auto code = client_.create_pairing_code(label, {});
    if (!code) return fail(admin_failure_text(code.error()));

    PairPanel panel;
    panel.qr_text = json::dump(pairing_qr_payload(code->url, code->code));
    panel.url = std::move(code->url);
    panel.code = std::move(code->code);
    for (const auto& d : devices) panel.known_ids.push_back(d.id);
    panel.reconnect_id = reconnect_id;
    panel.opened = now_;
    panel.lifetime_secs = kPairCodeLifetimeSecs;
    panel.reach_anywhere = app_.snapshot.signed_in && app_.snapshot.remote_on;
    // The pairing command's decision: only a WSL Linux behind NAT is hidden
    // from the network, whatever the relay does about it.
    const WslNetworking networking = wsl_networking_mode_with(lan_address(), world_.wsl);
    panel.wsl_nat = pair_reach(networking, panel.reach_anywhere) != PairReach::kDirect;
    app_.overlay = std::move(panel);
  }

  void add_folder(const action::AddFolder& a) {
    const std::string current = current_folder().value_or("/");
    const std::string home = home_dir();
    auto folder = resolve_folder_arg(a.text, current);
    if (!folder) return fail(folder.error());
    if (!folder_exists(*folder, home)) return fail(kNoSuchFolder);

    std::vector<std::string> roots;
    if (const DeviceView* d = find_device_view(app_.snapshot.devices, a.device_id))
      if (d->allowedRoots) roots = *d->allowedRoots;
    for (const auto& root : roots)
      if (same_folder(root, *folder, home)) return ok(std::string(kAlreadyAllowed));
    roots.push_back(std::move(*folder));
    // Without a limit before, the device is now limited to this one folder.
    const nlohmann::json body = {{"allowedRoots", roots}};
    limits_done(client_.set_device_permissions(a.device_id, body), "Folder added.");
  }

  void load_agents(const std::string& device_id) {
    // A device gone meanwhile: nothing to edit, so nothing to ask.
    const DeviceView* device = find_device_view(app_.snapshot.devices, device_id);
    if (!device) return;
    auto agents = client_.get_agents();
    if (!agents) return fail(admin_failure_text(agents.error()));

    overlay::AllowList list;
    list.device_id = device_id;
    list.for_agents = true;
    list.all = !device->allowedAgents;
    for (const auto& agent : *agents)
      list.options.push_back(
          {agent.id, agent.installed ? agent.label : agent.label + " (not installed)"});
    if (device->allowedAgents)
      for (const auto& id : *device->allowedAgents) {
        const bool known = std::any_of(agents->begin(), agents->end(),
                                       [&](const AgentStatus& s) { return s.id == id; });
        const bool listed = std::any_of(list.options.begin(), list.options.end(),
                                        [&](const ListOption& o) { return o.id == id; });
        if (!known && !listed) list.options.push_back({id, id});
      }
    for (const auto& option : list.options)
      list.checked.push_back(list.all || std::find(device->allowedAgents->begin(),
                                                   device->allowedAgents->end(),
                                                   option.id) != device->allowedAgents->end());
    app_.overlay = std::move(list);
  }

  void load_filter_choices(ViewerFilter which) {
    const auto* log = app_.overlay ? std::get_if<OutputLog>(&*app_.overlay) : nullptr;
    if (!log || !log->viewer) return;
    std::optional<std::vector<ChooserOption>> options;
    if (std::holds_alternative<viewer::Logs>(*log->viewer)) {
      if (which == ViewerFilter::kLevel) options = level_options();
    } else if (which != ViewerFilter::kLevel) {
      options = audit_options(std::get<viewer::Audit>(*log->viewer).day, which);
    }
    if (!options) return;

    overlay::Chooser chooser;
    const auto current = viewer_filter_value(*log->viewer, which);
    for (std::size_t i = 0; current && i < options->size(); ++i)
      if ((*options)[i].value == current) {
        chooser.index = i;
        break;
      }
    chooser.options = std::move(*options);
    chooser.which = which;
    chooser.log = *log;
    app_.overlay = std::move(chooser);
  }

  // The whole of both files: the counts are of everything still in them.
  static std::vector<ChooserOption> level_options() {
    const auto text_of = [](const std::string& path) {
      auto read = read_file(path);
      return read && *read ? std::move(**read) : std::string();
    };
    const auto entries = collect_entries(text_of(server_log_path()), text_of(server_err_log_path()));
    const auto count = [&](LogLevel level) {
      return std::to_string(std::count_if(entries.begin(), entries.end(),
                                          [&](const LogEntry& e) { return e.level == level; }));
    };
    return {{"All levels (" + std::to_string(entries.size()) + ")", std::nullopt},
            {"Errors (" + count(LogLevel::kError) + ")", "error"},
            {"Warnings (" + count(LogLevel::kWarn) + ")", "warn"},
            {"Info (" + count(LogLevel::kInfo) + ")", "info"}};
  }

  std::optional<std::vector<ChooserOption>> audit_options(const std::string& day,
                                                          ViewerFilter which) {
    auto reply = client_.get_audit_day(day, std::nullopt, std::nullopt);
    if (!reply) {
      fail(audit_error_text(reply.error()));
      return std::nullopt;
    }
    const bool by_kind = which == ViewerFilter::kAction;
    std::size_t all = 0;
    std::map<std::string, std::size_t> counts;  // ordered by value, byte by byte
    const auto entries = reply->find("entries");
    if (entries != reply->end() && entries->is_array())
      for (const auto& entry : *entries) {
        ++all;
        const auto field = entry.is_object() ? entry.find(by_kind ? "kind" : "session") : entry.end();
        if (field == entry.end() || !field->is_string()) continue;
        const auto& value = field->get_ref<const std::string&>();
        if (!value.empty()) ++counts[value];
      }
    std::vector<ChooserOption> options;
    options.push_back({std::string(by_kind ? "All actions (" : "All sessions (") +
                           std::to_string(all) + ")",
                       std::nullopt});
    for (const auto& [value, n] : counts)
      options.push_back({std::string(by_kind ? audit_kind_label(value) : std::string_view(value)) +
                             " (" + std::to_string(n) + ")",
                         value});
    return options;
  }

  App& app_;
  CliAdminClient& client_;
  MonoTime now_;
  const ActionWorld& world_;
};

}  // namespace

void attach_on_terminal(Terminal& terminal, const std::string& session_id) {
  restore_terminal();
  run_self_and_wait({"session", "attach", session_id});
  terminal.reopen();
}

void app_run_action(App& app, CliAdminClient& client, const ManagerAction& action, MonoTime now,
                    const ActionWorld& world) {
  std::visit(Runner(app, client, now, world), action);
}

std::optional<ManagerAction> activate_item(App& app, const MenuItem& item) {
  if (item.viewer) return action::OpenViewer{*item.viewer};
  if (item.prompt) {
    app.overlay = overlay::TextInput{purpose::ItemArgument{item}, *item.prompt, ""};
    return std::nullopt;
  }
  action::RunChild run{item.label, item.args};
  if (item.confirm) {
    app.overlay = overlay::Confirm{*item.confirm, std::move(run)};
    return std::nullopt;
  }
  return run;
}

}  // namespace quarlo::cli::tui
