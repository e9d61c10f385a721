#include "desktop_fakes.h"

#include <gtest/gtest.h>

#include <utility>

namespace quarlo::test {
namespace {

std::atomic<CallLog*> previous_handler_log{nullptr};

}  // namespace

// ---- CallLog ----

void CallLog::add(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> CallLog::starting_with(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& c : calls())
    if (c.starts_with(prefix)) out.push_back(c);
  return out;
}

// ---- RecordingServices ----

void RecordingServices::record(std::string call) {
  if (on_call) on_call(call);
  log_.add(std::move(call));
}

void RecordingServices::set_status(Result<desktop::AdminStatus, desktop::AdminCallError> status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

void RecordingServices::set_attention(Result<json::Json, desktop::AdminCallError> reply) {
  std::lock_guard lock(mu_);
  attention_ = std::move(reply);
}

void RecordingServices::advance_uptime_by(std::uint64_t ms) {
  std::lock_guard lock(mu_);
  uptime_step_ = ms;
}

void RecordingServices::close_gate() {
  std::lock_guard lock(mu_);
  gate_closed_ = true;
}

void RecordingServices::open_gate() {
  std::lock_guard lock(mu_);
  gate_closed_ = false;
  gate_cv_.notify_all();
}

std::vector<std::string> RecordingServices::lifecycle_lines() const {
  std::lock_guard lock(mu_);
  return lifecycle_;
}

void RecordingServices::lifecycle_log(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    lifecycle_.emplace_back(line);
  }
  record("lifecycle_log " + std::string(line));
}

void RecordingServices::append_daemon_log(std::string_view line) { record("append_daemon_log " + std::string(line)); }

void RecordingServices::report_panic(const std::optional<std::string>& log_dir) {
  record("report_panic " + log_dir.value_or("(none)"));
  if (on_report_panic) on_report_panic(log_dir);
}

void RecordingServices::send_queued_crash_reports(const std::string& log_dir) {
  record("send_queued_crash_reports " + log_dir);
}

desktop::DaemonStartOutcome RecordingServices::start_bundled() {
  record("start_bundled");
  return start_outcome;
}

bool RecordingServices::stop_bundled_server() {
  record("stop_bundled_server");
  return std::exchange(bundled_running, false);
}

bool RecordingServices::bundled_server_running() { return bundled_running; }

std::optional<std::string> RecordingServices::policy_refusal_reason() { return refusal_reason; }

Status RecordingServices::kickstart_service_unit() {
  record("kickstart_service_unit");
  return kickstart_answer;
}

Status RecordingServices::bootout_service_unit() {
  record("bootout_service_unit");
  return bootout_answer;
}

Status RecordingServices::restart_service_unit() {
  record("restart_service_unit");
  return restart_answer;
}

void RecordingServices::refresh_service_unit() { record("refresh_service_unit"); }

void RecordingServices::install_bundled_cli(const std::string& shipped_path) {
  record("install_bundled_cli " + shipped_path);
}

bool RecordingServices::pid_in_launchctl_list(pid_t pid) {
  std::lock_guard lock(mu_);
  return !stoppable.contains(pid) || listed.contains(pid);
}

Result<std::optional<std::string>> RecordingServices::installed_service_label() { return service_label; }

Result<bool> RecordingServices::service_manager_available() { return manager_available; }

void RecordingServices::migrate_desktop_remote_setting() { record("migrate_desktop_remote_setting"); }

bool RecordingServices::remote_access_wanted() {
  record("remote_access_wanted");
  return wanted;
}

Status RecordingServices::start_remote_access() {
  record("start_remote_access");
  if (remote_start_answer) relay_running = true;
  return remote_start_answer;
}

void RecordingServices::write_remote_status() { record("write_remote_status"); }

void RecordingServices::supervise_remote_access() { record("supervise_remote_access"); }

bool RecordingServices::service_started_by_desktop() {
  record("service_started_by_desktop");
  return started_by_desktop;
}

bool RecordingServices::stop_remote_access() {
  record("stop_remote_access");
  return std::exchange(relay_running, false);
}

Result<bool> RecordingServices::remote_access_running() {
  record("remote_access_running");
  return relay_running;
}

Result<bool> RecordingServices::remote_access_dropped() {
  record("remote_access_dropped");
  return relay_dropped;
}

void RecordingServices::clear_failed_claim_time() { record("clear_failed_claim_time"); }

std::string RecordingServices::cloudflared_log_path() { return cloudflared_log; }

void RecordingServices::clear_last_remote_status() { record("clear_last_remote_status"); }

Result<std::string> RecordingServices::open_session_terminal(std::string_view id,
                                                             const std::optional<std::string>& name, bool force) {
  record("open_session_terminal " + std::string(id) + " " + name.value_or("-") + (force ? " force" : ""));
  return terminal_answer;
}


Result<desktop::AdminStatus, desktop::AdminCallError> RecordingServices::fetch_admin_status() {
  std::unique_lock lock(mu_);
  ++status_requests_;
  gate_cv_.wait(lock, [&] { return !gate_closed_; });
  if (!status_) {
    desktop::AdminCallError e;
    e.kind = "offline";
    e.message = std::string(desktop::kAdminOfflineMessage);
    e.detail = "background service unreachable: Connection refused";
    return fail(e);
  }
  if (*status_ && (*status_)->uptime_ms) *(*status_)->uptime_ms += uptime_step_;
  return *status_;
}

Result<json::Json, desktop::AdminCallError> RecordingServices::desktop_admin_get(std::string_view path,
                                                                                 std::chrono::milliseconds timeout) {
  EXPECT_EQ(path, "/attention");
  EXPECT_EQ(timeout, std::chrono::milliseconds(1800));
  std::lock_guard lock(mu_);
  ++attention_requests_;
  if (!attention_) return json::Json::object();
  return *attention_;
}

Result<json::Json, desktop::AdminCallError> RecordingServices::desktop_admin_send(std::string_view method,
                                                                                  std::string_view path,
                                                                                  const std::optional<json::Json>&) {
  record("desktop_admin_send " + std::string(method) + " " + std::string(path));
  desktop::AdminCallError e;
  e.kind = "offline";
  e.message = std::string(desktop::kAdminOfflineMessage);
  e.detail = "background service unreachable: Connection refused";
  return fail(e);
}

std::uint16_t RecordingServices::daemon_port() { return port; }

// ---- FakeSetupShell ----

FakeSetupShell::FakeSetupShell(CallLog& log) : log_(log) { previous_handler_log = &log; }

FakeSetupShell::~FakeSetupShell() { previous_handler_log = nullptr; }

void FakeSetupShell::previous_handler() {
  if (CallLog* log = previous_handler_log.load()) log->add("previous hook");
}

std::optional<std::string> FakeSetupShell::log_dir() { return log_folder; }

std::optional<std::string> FakeSetupShell::resource_dir() { return resources; }

std::terminate_handler FakeSetupShell::swap_terminate_handler(std::terminate_handler handler) {
  log_.add("hook");
  installed = handler;
  if (swap_for_real) return std::set_terminate(handler);
  return &FakeSetupShell::previous_handler;
}

void FakeSetupShell::rewrite_login_item() { log_.add("login item"); }

Status FakeSetupShell::build_app_menu() {
  log_.add("app menu");
  return app_menu;
}

Status FakeSetupShell::build_tray_menu() {
  log_.add("tray menu");
  return tray_menu;
}

bool FakeSetupShell::prepare_tray_icon() {
  log_.add("tray icon");
  return icon_usable;
}

Status FakeSetupShell::create_tray_item(bool with_icon) {
  log_.add(with_icon ? "tray item with icon" : "tray item without icon");
  return tray_item;
}

void FakeSetupShell::refresh_tray_status() { log_.add("refresh_tray_status"); }

Status FakeSetupShell::spawn_thread(std::string_view name, std::function<void()> body) {
  if (failing_thread == name) {
    log_.add("thread " + std::string(name) + " cannot start");
    return fail("cannot start the " + std::string(name) + " thread");
  }
  log_.add("thread " + std::string(name));
  body();  // the services answer at once: the thread's work, in order
  return {};
}

Status FakeSetupShell::spawn_task(std::string_view name, std::function<void()> body) {
  log_.add("task " + std::string(name));
  body();
  return {};
}

Status FakeSetupShell::start_status_poller() {
  log_.add("poller");
  return {};
}

bool FakeSetupShell::has_main_window() { return window; }

std::optional<desktop::WindowPlacement> FakeSetupShell::main_window_placement() {
  log_.add("window placement");
  return placement;
}

void FakeSetupShell::centre_main_window() { log_.add("centre"); }

void FakeSetupShell::show_main_window_now() { log_.add("show"); }

void FakeSetupShell::focus_main_window() { log_.add("focus"); }

// ---- FakeWindow ----

void FakeWindow::set(desktop::MainWindowState state) {
  std::lock_guard lock(mu_);
  state_ = state;
}

desktop::MainWindowState FakeWindow::main_window_state() {
  ++queries_;
  std::lock_guard lock(mu_);
  return state_;
}

// ---- RecordingEventSink ----

void RecordingEventSink::emit(std::string_view event, const std::string& payload_json) {
  std::lock_guard lock(mu_);
  events_.emplace_back(std::string(event), payload_json);
}

std::vector<std::string> RecordingEventSink::payloads() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [event, payload] : events_) {
    EXPECT_EQ(event, "status-update");
    out.push_back(payload);
  }
  return out;
}

std::size_t RecordingEventSink::count() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

}  // namespace quarlo::test
