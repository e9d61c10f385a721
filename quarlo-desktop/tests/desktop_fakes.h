// Stand-ins for the setup's and the poller's neighbours, recording what
// they were asked: a `DesktopServices` whose answers a test sets, a
// `SetupShell` whose steps succeed or fail as told, a window whose state a
// test sets, and an `EventSink` that keeps every event. Calls of the
// services and the shell go to one `CallLog`, in the order they came.
// Everything here may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/event_sink.h"
#include "quarlo-desktop/src/lib/setup.h"
#include "quarlo-desktop/src/lib/status_poller.h"

namespace quarlo::test {

class CallLog {
 public:
  void add(std::string call);
  std::vector<std::string> calls() const;
  // The calls whose text begins with `prefix`.
  std::vector<std::string> starting_with(std::string_view prefix) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class RecordingServices final : public desktop::DesktopServices {
 public:
  explicit RecordingServices(CallLog& log) : log_(log) {}

  // ---- answers ----
  desktop::DaemonStartOutcome start_outcome{desktop::DaemonStartOutcome::Kind::kFailed, {}};
  bool wanted = false;
  // Whether a relay runs, until `stop_remote_access` ends it.
  bool relay_running = false;
  bool started_by_desktop = false;
  // Whether a daemon runs in this process, until `stop_bundled_server`.
  bool bundled_running = false;
  Status bootout_answer = {};
  std::string cloudflared_log = "/nonexistent/cloudflared.log";
  Result<std::string> terminal_answer = std::string("opened");
  std::optional<std::string> refusal_reason;
  Status kickstart_answer = {};
  Status restart_answer = {};
  Result<std::optional<std::string>> service_label = std::optional<std::string>();
  Result<bool> manager_available = false;
  Status remote_start_answer = fail(std::string("Remote access goes through Quarlo."));
  // Runs after `report_panic` is recorded, with its log folder.
  std::function<void(const std::optional<std::string>&)> on_report_panic;
  // Whether the hub refused the link.
  bool relay_dropped = false;
  std::uint16_t port = 38787;
  // The processes of the test that the clean-up may stop; every other
  // process on the machine counts as the service manager's, so a test
  // never stops what is not its own. Of these, `listed` are the manager's.
  std::set<pid_t> stoppable;
  std::set<pid_t> listed;
  // Runs at each recorded call, with its text, before it returns.
  std::function<void(const std::string&)> on_call;

  void set_status(Result<desktop::AdminStatus, desktop::AdminCallError> status);
  void set_attention(Result<json::Json, desktop::AdminCallError> reply);
  // Each status request adds this to `uptimeMs` first (when present).
  void advance_uptime_by(std::uint64_t ms);
  // While closed, a status request waits at its start until opened.
  void close_gate();
  void open_gate();

  int status_requests() const { return status_requests_.load(); }
  int attention_requests() const { return attention_requests_.load(); }
  std::vector<std::string> lifecycle_lines() const;

  // ---- DesktopServices ----
  void lifecycle_log(std::string_view line) override;
  void append_daemon_log(std::string_view line) override;
  void report_panic(const std::optional<std::string>& log_dir) override;
  void send_queued_crash_reports(const std::string& log_dir) override;
  desktop::DaemonStartOutcome start_bundled() override;
  bool stop_bundled_server() override;
  bool bundled_server_running() override;
  std::optional<std::string> policy_refusal_reason() override;
  Status kickstart_service_unit() override;
  Status bootout_service_unit() override;
  Status restart_service_unit() override;
  void refresh_service_unit() override;
  void install_bundled_cli(const std::string& shipped_path) override;
  bool pid_in_launchctl_list(pid_t pid) override;
  Result<std::optional<std::string>> installed_service_label() override;
  Result<bool> service_manager_available() override;
  bool service_started_by_desktop() override;
  void migrate_desktop_remote_setting() override;
  bool remote_access_wanted() override;
  Status start_remote_access() override;
  void write_remote_status() override;
  void supervise_remote_access() override;
  bool stop_remote_access() override;
  Result<bool> remote_access_running() override;
  Result<bool> remote_access_dropped() override;
  void clear_failed_claim_time() override;
  std::string cloudflared_log_path() override;
  void clear_last_remote_status() override;
  Result<std::string> open_session_terminal(std::string_view id, const std::optional<std::string>& name,
                                            bool force) override;
  Result<desktop::AdminStatus, desktop::AdminCallError> fetch_admin_status() override;
  Result<json::Json, desktop::AdminCallError> desktop_admin_get(std::string_view path,
                                                                std::chrono::milliseconds timeout) override;
  // Recorded; fails "offline".
  Result<json::Json, desktop::AdminCallError> desktop_admin_send(std::string_view method, std::string_view path,
                                                                 const std::optional<json::Json>& body) override;
  std::uint16_t daemon_port() override;

 private:
  void record(std::string call);

  CallLog& log_;
  mutable std::mutex mu_;
  std::condition_variable gate_cv_;
  bool gate_closed_ = false;
  std::vector<std::string> lifecycle_;
  std::optional<Result<desktop::AdminStatus, desktop::AdminCallError>> status_;
  std::optional<Result<json::Json, desktop::AdminCallError>> attention_;
  std::uint64_t uptime_step_ = 0;
  std::atomic<int> status_requests_{0};
  std::atomic<int> attention_requests_{0};
};

class FakeSetupShell final : public desktop::SetupShell {
 public:
  explicit FakeSetupShell(CallLog& log);
  ~FakeSetupShell() override;

  // ---- answers ----
  std::optional<std::string> log_folder = "/logs";
  std::optional<std::string> resources = "/app";
  Status app_menu = {};
  Status tray_menu = {};
  bool icon_usable = true;
  Status tray_item = {};
  // The thread of this name cannot start.
  std::optional<std::string> failing_thread;
  bool window = true;
  std::optional<desktop::WindowPlacement> placement;

  // The handler the setup installed, and the one the fake reported as
  // installed before it (which records "previous hook").
  std::terminate_handler installed = nullptr;
  static void previous_handler();
  // Set: the handler really goes in (std::set_terminate) and the one it
  // replaced is reported, for a test that ends its process.
  bool swap_for_real = false;

  // ---- SetupShell ----
  std::optional<std::string> log_dir() override;
  std::optional<std::string> resource_dir() override;
  std::terminate_handler swap_terminate_handler(std::terminate_handler handler) override;
  void rewrite_login_item() override;
  Status build_app_menu() override;
  Status build_tray_menu() override;
  bool prepare_tray_icon() override;
  Status create_tray_item(bool with_icon) override;
  void refresh_tray_status() override;
  Status spawn_thread(std::string_view name, std::function<void()> body) override;
  Status spawn_task(std::string_view name, std::function<void()> body) override;
  Status start_status_poller() override;
  bool has_main_window() override;
  std::optional<desktop::WindowPlacement> main_window_placement() override;
  void centre_main_window() override;
  void show_main_window_now() override;
  void focus_main_window() override;

 private:
  CallLog& log_;
};

class FakeWindow final : public desktop::WindowProbe {
 public:
  void set(desktop::MainWindowState state);
  desktop::MainWindowState main_window_state() override;
  int queries() const { return queries_.load(); }

 private:
  mutable std::mutex mu_;
  desktop::MainWindowState state_{true, true, false};
  std::atomic<int> queries_{0};
};

class RecordingEventSink final : public desktop::EventSink {
 public:
  void emit(std::string_view event, const std::string& payload_json) override;
  // The payloads of every event, in order; each event must be
  // "status-update" (a test failure otherwise).
  std::vector<std::string> payloads() const;
  std::size_t count() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace quarlo::test
