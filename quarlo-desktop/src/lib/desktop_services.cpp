#include "quarlo-desktop/src/lib/desktop_services.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "foundation/home.h"
#include "lib/files.h"
#include "session_host/spawn_env.h"
#include "quarlo-desktop/src/lib/admin/admin_client.h"
#include "quarlo-desktop/src/lib/admin/admin_status.h"
#include "quarlo-desktop/src/lib/bundled_server.h"
#include "quarlo-desktop/src/lib/cli_installer.h"
#include "quarlo-desktop/src/lib/desktop_context.h"
#include "quarlo-desktop/src/lib/desktop_logs.h"
#include "quarlo-desktop/src/lib/error_reports.h"
#include "quarlo-desktop/src/lib/remote_access.h"
#include "quarlo-desktop/src/lib/service.h"
#include "quarlo-desktop/src/lib/shell_ops.h"
#include "quarlo-desktop/src/lib/terminal_opener.h"

namespace quarlo::desktop {
namespace {

// The desktop's services on this system.
class BuiltinServices final : public DesktopServices {
 public:
  // The folders are those of the process's start, as for the core's log lines.
  BuiltinServices() : context_(desktop_context()) {}

  void lifecycle_log(std::string_view line) override { desktop::lifecycle_log(context_, line); }
  void append_daemon_log(std::string_view line) override { desktop::append_daemon_log(context_, line); }
  void report_panic(const std::optional<std::string>& log_dir) override {
    report_current_exception(log_dir, context_.home);
  }
  void send_queued_crash_reports(const std::string& log_dir) override { send_queued_reports(log_dir, context_); }

  DaemonStartOutcome start_bundled() override { return desktop::start_bundled(context_); }
  bool stop_bundled_server() override { return desktop::stop_bundled_server(); }
  bool bundled_server_running() override { return in_process_daemon_running(); }
  std::optional<std::string> policy_refusal_reason() override { return desktop::policy_refusal_reason(); }

  Status kickstart_service_unit() override { return desktop::kickstart_service_unit(control()); }
  Status bootout_service_unit() override { return desktop::bootout_service_unit(control()); }
  Status restart_service_unit() override { return desktop::restart_service_unit(control()); }
  void refresh_service_unit() override { service_unit_refresh(control()); }
  void install_bundled_cli(const std::string& shipped_path) override {
    CliInstallOptions options;
    options.folders = cli_link_folders(context_.home);
    options.legacy_marker = path_join(context_.data_dir, "cli-auto-install-off");
    options.login_path = [] { return login_shell_path(); };
    options.log = [this](std::string_view line) { lifecycle_log(line); };
    auto_install_cli(shipped_path, options);
  }
  bool pid_in_launchctl_list(pid_t pid) override { return pid_in_service_unit(pid); }
  Result<std::optional<std::string>> installed_service_label() override { return desktop::installed_service_label(); }
  Result<bool> service_manager_available() override { return desktop::service_manager_available(); }
  bool service_started_by_desktop() override { return desktop::service_started_by_desktop(); }

  void migrate_desktop_remote_setting() override { (void)desktop::migrate_desktop_remote_setting(context_.data_dir); }
  bool remote_access_wanted() override { return desktop::remote_access_wanted(context_.data_dir); }
  Status start_remote_access() override { return desktop::start_remote_access(context_); }
  void write_remote_status() override { desktop::write_remote_status(context_); }
  void supervise_remote_access() override { RemoteWatcher(*this, context_).run(); }
  bool stop_remote_access() override { return desktop::stop_remote_access(); }
  Result<bool> remote_access_running() override { return desktop::remote_access_running(); }
  Result<bool> remote_access_dropped() override { return desktop::remote_access_dropped(); }
  // No claim cooldown is kept: a start claims at once, and the supervisor
  // paces its own retries.
  void clear_failed_claim_time() override {}
  std::string cloudflared_log_path() override { return desktop::cloudflared_log_path(); }
  // The supervisor's first report after a start is always written, so
  // there is nothing to forget.
  void clear_last_remote_status() override {}

  Result<std::string> open_session_terminal(std::string_view id, const std::optional<std::string>& name,
                                            bool force) override {
    return desktop::open_session_terminal(context_, shipped_tool_refused(), id, name, force);
  }

  Result<AdminStatus, AdminCallError> fetch_admin_status() override { return desktop::fetch_admin_status(); }
  Result<json::Json, AdminCallError> desktop_admin_get(std::string_view path,
                                                       std::chrono::milliseconds timeout) override {
    return desktop::desktop_admin_get(path, timeout);
  }
  Result<json::Json, AdminCallError> desktop_admin_send(std::string_view method, std::string_view path,
                                                        const std::optional<json::Json>& body) override {
    return desktop::desktop_admin_send(method, path, body);
  }
  std::uint16_t daemon_port() override { return desktop::daemon_port(); }

 private:
  ServiceControl control() {
    ServiceControl c;
    c.log = [this](std::string_view line) { lifecycle_log(line); };
    return c;
  }

  const DesktopContext context_;
};

std::atomic<DesktopServices*>& slot() {
  static std::atomic<DesktopServices*> services{nullptr};
  return services;
}

}  // namespace

std::string bundled_start_text(const DaemonStartOutcome& outcome) {
  switch (outcome.kind) {
    case DaemonStartOutcome::Kind::kStarted:
      return "Started";
    case DaemonStartOutcome::Kind::kDeferred:
      return "Deferred";
    case DaemonStartOutcome::Kind::kPolicyRefused:
      return "PolicyRefused(\"" + outcome.reason + "\")";
    case DaemonStartOutcome::Kind::kFailed:
      break;
  }
  return "Failed";
}

std::unique_ptr<DesktopServices> make_builtin_services() { return std::make_unique<BuiltinServices>(); }

DesktopServices& desktop_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    DesktopServices* expected = nullptr;
    auto builtin = make_builtin_services();
    if (slot().compare_exchange_strong(expected, builtin.get())) (void)builtin.release();
  });
  return *slot().load();
}

void set_desktop_services(std::unique_ptr<DesktopServices> services) {
  (void)desktop_services();
  // The one replaced is kept: a thread may still be inside one of its
  // members. Replacing happens before the setup, so this list stays short.
  static std::mutex mu;
  static std::vector<std::unique_ptr<DesktopServices>>* retired = new std::vector<std::unique_ptr<DesktopServices>>;
  std::lock_guard lock(mu);
  retired->emplace_back(slot().exchange(services.release()));
}

}  // namespace quarlo::desktop
