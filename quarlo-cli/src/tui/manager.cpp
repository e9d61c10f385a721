#include "tui/manager.h"

#include <nlohmann/json.hpp>

#include "app/cli_output.h"
#include "app/cli_text.h"
#include "commands/audit_commands.h"
#include "commands/cloud_commands.h"
#include "commands/logs_command.h"
#include "foundation/cloud_link.h"
#include "foundation/host.h"
#include "foundation/install_layout.h"
#include "lib/version.h"
#include "platform/listening_sockets.h"
#include "session_backend/native.h"
#include "session_backend/size_pins.h"
#include "tui/actions.h"
#include "tui/keys.h"
#include "tui/view.h"

namespace quarlo::cli {
namespace tui {
namespace {

std::string_view level_label(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "Errors";
    case LogLevel::kWarn: return "Warnings";
    case LogLevel::kInfo: break;
  }
  return "Info";
}

std::string in_quotes(std::string_view text) { return "“" + std::string(text) + "”"; }

bool live_log_showing(const App& app) {
  if (!app.overlay) return false;
  const auto* log = std::get_if<overlay::OutputLog>(&*app.overlay);
  return log != nullptr && log->running;
}

}  // namespace

std::optional<nlohmann::json> admin_get_when_up(CliAdminClient& client, bool running,
                                                std::string_view path) {
  if (!running) return std::nullopt;
  auto reply = client.admin_get(path);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

std::optional<std::string> reach_detail(bool remote_on, bool signed_in,
                                        const std::optional<RemoteStatusReport>& report) {
  if (!remote_on) return std::nullopt;
  if (report && report->state == "on") {
    if (report->hostname && !report->hostname->empty()) return "https://" + *report->hostname;
    return std::nullopt;
  }
  if (!signed_in) return "sign in to use it";
  if (!report) return std::nullopt;
  if (report->reason == "link_invalid") return "link no longer valid — sign in again";
  if (report->state == "retrying") return "can't reach the cloud, retrying";
  return std::nullopt;
}

ManagerSnapshot fetch_snapshot(CliAdminClient& client) {
  ManagerSnapshot s;
  // Asked before anything is sent: the client itself would end the process.
  if (auto refusal = foreign_listener_refusal(client.port())) {
    s.devices_error = std::move(*refusal);
  } else {
    s.running = client.daemon_healthy();
  }
  if (s.running) {
    if (auto devices = client.get_devices()) {
      s.devices = std::move(*devices);
    } else {
      s.devices_error = admin_error_text(devices.error(), start_hint());
    }
    if (auto folders = client.get_allowed_roots()) s.allowed_folders = std::move(*folders);
  }

  (void)size_pins();
  s.sessions_available = session_host_available();
  if (s.sessions_available) s.sessions = list_native_sessions_or_empty();

  s.signed_in = load_cloud_link().has_value();
  const bool newer_sign_in = secrets_from_newer_version();
  if (auto status = admin_get_when_up(client, s.running, "/admin/cloud/status"))
    s.notices = cloud_status_notices(*status, newer_sign_in);
  if (s.running) {
    if (auto lockouts = client.get_lockouts()) s.lockouts = std::move(*lockouts);
    if (auto days = client.get_audit_days()) s.audit_days = std::move(*days);
  }
  if (auto config = admin_get_when_up(client, s.running, "/admin/config"))
    s.config = parse_config_reply(*config);

  s.remote_on = config_remote_switch();
  const auto report = load_remote_status();
  s.remote_connected = report && report->state == "on";
  s.reach_detail = reach_detail(s.remote_on, s.signed_in, report);

  s.headless_install = headless_install_dir().has_value();
  s.version = kVersion;
  s.host_label = host_label();
  return s;
}

std::optional<TerminalEvent> poll_terminal_event(Terminal& terminal,
                                                 std::chrono::milliseconds timeout) {
  return terminal.poll_event(timeout);
}

action::RunChild viewer_run(const ViewerSpec& shown) {
  action::RunChild run;
  auto add = [&](std::string_view flag, const std::string& value) {
    run.args.emplace_back(flag);
    run.args.push_back(value);
  };
  if (const auto* logs = std::get_if<viewer::Logs>(&shown)) {
    run.title = "View logs";
    run.args = {"logs", "--lines", "1000"};
    if (logs->level) {
      add("--level", *logs->level);
      if (auto level = parse_level(*logs->level)) run.title += " · " + std::string(level_label(*level));
    }
    if (!logs->grep.empty()) {
      add("--grep", logs->grep);
      run.title += " · " + in_quotes(logs->grep);
    }
    return run;
  }
  const auto& audit = std::get<viewer::Audit>(shown);
  run.title = "Audit trail · " + audit.day;
  run.args = {"audit", "show", audit.day};
  if (audit.action) {
    add("--action", *audit.action);
    run.title += " · " + std::string(audit_kind_label(*audit.action));
  }
  if (audit.session) {
    add("--session", *audit.session);
    run.title += " · session " + *audit.session;
  }
  if (!audit.search.empty()) {
    add("--search", audit.search);
    run.title += " · " + in_quotes(audit.search);
  }
  return run;
}

ManagerLoop::ManagerLoop(App app, ManagerHooks hooks)
    : app_(std::move(app)), hooks_(std::move(hooks)), last_refresh_(hooks_.clock()) {}

ManagerLoop::~ManagerLoop() { stop_child(); }

bool ManagerLoop::pass() {
  take_child_messages();
  hooks_.draw(app_, now());

  poll_timeout_ = live_log_showing(app_) ? kLiveLogWait : kIdleWait;
  if (auto event = hooks_.wait(poll_timeout_)) {
    // Releases, repeats and resizes only bring the next pass's redraw.
    if (event->kind == TerminalEvent::Kind::kKey && event->key.kind == KeyKind::kPress) {
      if (auto action = app_handle_key(app_, event->key, now())) pending_ = std::move(*action);
    }
  }

  if (pending_) {
    ManagerAction action = std::move(*pending_);
    pending_.reset();
    if (!carry_out(std::move(action))) return false;
  }
  if (std::chrono::floor<std::chrono::seconds>(now() - last_refresh_) >= kRefreshEvery) refresh();
  if (app_.status && now() - app_.status->shown_at > kStatusLife) app_.status.reset();
  return true;
}

void ManagerLoop::take_child_messages() {
  while (child_) {
    auto event = child_->try_receive();
    if (!event) return;
    if (const auto* output = std::get_if<ChildOutput>(&*event)) {
      app_feed_output(app_, output->text);
      continue;
    }
    const auto& finished = std::get<ChildFinished>(*event);
    if (app_.overlay) {
      if (auto* log = std::get_if<overlay::OutputLog>(&*app_.overlay)) {
        if (finished.note) {
          // The run's output is over: a sequence it left unfinished must
          // not swallow the note.
          log->escape_state = EscapeState::kText;
          log->pending_cr = false;
          if (!output_log_last_line(*log).empty()) output_log_push(*log, "\n");
          output_log_push(*log, *finished.note + "\n");
        }
        log->running = false;
        log->stopping = false;
        log->exit_ok = finished.ok;
      }
    }
    child_.reset();
    refresh();
  }
}

bool ManagerLoop::carry_out(ManagerAction action) {
  if (std::holds_alternative<action::Quit>(action)) {
    stop_child();
    return false;
  }
  if (const auto* run = std::get_if<action::RunChild>(&action)) {
    start_run(run->title, run->args, std::nullopt);
  } else if (const auto* viewer = std::get_if<action::OpenViewer>(&action)) {
    const action::RunChild run_of_viewer = viewer_run(viewer->shown);
    start_run(run_of_viewer.title, run_of_viewer.args, viewer->shown);
  } else if (std::holds_alternative<action::StopChild>(action)) {
    // The run still delivers its output and then Finished.
    if (child_) stop_child_run(*child_);
  } else {
    hooks_.run_action(app_, action, now());
    refresh();
  }
  return true;
}

void ManagerLoop::start_run(std::string title, const std::vector<std::string>& args,
                            std::optional<ViewerSpec> viewer) {
  stop_child();
  OutputLog log = new_output_log(std::move(title), now());
  log.viewer = std::move(viewer);
  auto run = start_child_run(args, hooks_.child);
  if (run) {
    child_ = std::move(*run);
  } else {
    output_log_push(log, "Could not run that: " + run.error() + "\n");
    log.running = false;
    log.stopping = false;
    log.exit_ok = false;
  }
  app_.overlay = std::move(log);
}

void ManagerLoop::stop_child() {
  if (!child_) return;
  stop_child_run(*child_);
  // Dropping the run joins its threads once the killed child is reaped.
  child_.reset();
}

void ManagerLoop::refresh() {
  ManagerSnapshot snapshot = hooks_.fetch();
  // A fetch takes time: the snapshot counts from when it is installed.
  const MonoTime installed = now();
  app_apply_refresh(app_, std::move(snapshot), installed);
  last_refresh_ = installed;
}

}  // namespace tui

void run_manager(std::uint16_t port, ManagerOptions options) {
  MonotonicClock clock = options.clock ? std::move(options.clock)
                                       : MonotonicClock([] { return std::chrono::steady_clock::now(); });
  CliAdminClient client = new_cli_admin_client(port);
  // Fetched while the terminal is still as the user had it: a slow daemon
  // delays the screen, not a half-drawn one.
  tui::App app = tui::new_app(tui::fetch_snapshot(client));

  auto opened = tui::Terminal::open(options.fds);
  if (!opened) {
    tui::restore_terminal();
    cli_err("quarlo: could not open the full-screen view (" + opened.error() +
            ") — try `quarlo menu`.\n");
    return;
  }
  // Declared after the terminal, so the loop and its child go first and the
  // terminal, given back last, shows the cursor again.
  tui::Terminal& terminal = **opened;
  tui::ManagerHooks hooks;
  hooks.draw = [&terminal](const tui::App& a, MonoTime now) {
    (void)terminal.draw([&](tui::Buffer& frame) { tui::draw_app(frame, frame.area(), a, now); });
  };
  hooks.wait = [&terminal](std::chrono::milliseconds timeout) {
    return tui::poll_terminal_event(terminal, timeout);
  };
  hooks.fetch = [&client] { return tui::fetch_snapshot(client); };
  tui::ActionWorld world;
  world.attach = [&terminal](const std::string& id) { tui::attach_on_terminal(terminal, id); };
  world.clock = clock;
  hooks.run_action = [&client, world = std::move(world)](tui::App& a,
                                                        const tui::ManagerAction& action,
                                                        MonoTime now) {
    tui::app_run_action(a, client, action, now, world);
  };
  hooks.clock = std::move(clock);
  hooks.child = std::move(options.child);
  tui::ManagerLoop loop(std::move(app), std::move(hooks));
  while (loop.pass()) {
  }
}

}  // namespace quarlo::cli
