#include "daemon/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "attention/notifier.h"
#include "attention/watch_registry.h"
#include "auth/device_store.h"
#include "capture/mirror_stream.h"
#include "cloud/reach_supervisor.h"
#include "cloud/update_check.h"
#include "daemon/housekeeping.h"
#include "daemon/server.h"
#include "daemon/startup.h"
#include "files/uploads_sweep.h"
#include "foundation/home.h"
#include "foundation/install_layout.h"
#include "foundation/policy.h"
#include "foundation/policy_document.h"
#include "foundation/settings.h"
#include "foundation/token.h"
#include "foundation/usage_notice.h"
#include "lib/log.h"
#include "live/hub.h"
#include "server/app_state.h"
#include "server/http_server.h"
#include "server/listen.h"
#include "session_backend/native.h"
#include "session_backend/session_services.h"
#include "session_backend/size_pins.h"
#include "session_backend/watch.h"
#include "usage/audit_input.h"
#include "usage/audit_retention.h"
#include "usage/usage.h"

namespace quarlo {
namespace {

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// The steps as `quarlo server` runs them.
class RealDaemonSteps final : public DaemonSteps {
 public:
  void export_config_to_env() override {
    // While this is still the only thread: from here on every feature reads
    // its variable.
    quarlo::export_config_to_env();
  }
  void make_size_pins() override { (void)size_pins(); }
  bool session_host_available() override { return quarlo::session_host_available(); }
  std::optional<std::string> apply_admin_policy() override {
    const PolicyDocument policy = read_admin_policy_document();
    auto refused = apply_policy_outcome(policy.outcome, cloud_refusal_sender(), policy.ids);
    if (!refused) return std::nullopt;
    return std::string(*refused);
  }
  void resend_policy_refusals() override { flush_policy_refusals(cloud_refusal_sender()); }
  void show_usage_notice() override { quarlo::show_usage_notice(); }
  void run_startup_housekeeping() override { quarlo::run_startup_housekeeping(); }
  void load_admin_token() override { token_ = admin_token(); }
  void load_device_store() override { devices_ = load_device_keys(); }
  void build_state() override {
    AppStateOptions options;
    options.settings = read_start_settings();
    state_ = std::make_shared<AppState>(std::move(token_), std::move(devices_), std::move(options));
    wire_session_services(*state_);
    wire_mirror_stream(*state_);
  }

  void spawn_session_watcher() override { watcher_loop_ended_ = start_watcher_loop(state_); }
  void spawn_usage_report() override { start_usage_report(state_); }
  void spawn_uploads_sweep() override { start_uploads_sweep(state_); }
  void spawn_audit_retention() override { start_audit_retention(state_); }
  void spawn_attention_notifier() override { notifier_ended_ = start_attention_notifier(state_); }

  IpAddress listen_host() override { return bind_host_from_env(); }
  Result<std::uint16_t> bind_listener(const IpAddress& address, std::uint16_t port) override {
    HttpServer::Options options;
    options.stop_signals = {SIGINT, SIGTERM};
    // Session sockets see the stop and close before the listener goes.
    options.on_stop_signal = [state = state_] { state->shutdown.set(); };
    auto server = HttpServer::bind(address, port, std::move(options));
    if (!server) return fail(server.error());
    server_ = std::move(*server);
    state_->listen_port = server_->port();
    return server_->port();
  }
  bool standalone_install() override { return headless_install_dir().has_value(); }
  void spawn_update_check() override { start_daemon_update_check(state_); }
  void spawn_remote_access(ReachReceiver stop, std::chrono::milliseconds poll,
                           std::uint16_t port) override {
    start_remote_access(*state_, std::move(stop), poll, port);
  }
  void build_router() override { server_->set_router(quarlo::build_router(state_)); }
  HttpServer::Ended serve() override { return server_->serve(); }

  void set_shutdown_signal() override { state_->shutdown.set(); }
  void release_keep_awake() override {
    // The notifier's last tick must not take the assertion again after this.
    notifier_ended_.wait();
    state_->keep_awake.stop();
  }
  void flush_pending_input_audit() override { quarlo::flush_pending_input_audit(); }
  void release_hub_size_pins() override {
    if (state_->live_sessions) close_all_hub_size_pins(*state_->live_sessions);
  }
  void stop_all_session_watches() override {
    // Stopping waits for the watch processes: on the blocking pool.
    std::promise<void> stopped;
    state_->blocking.submit([this, &stopped] {
      stop_all_watchers(*state_->watches);
      stopped.set_value();
    });
    stopped.get_future().wait();
    // A scan that was running may have started one more; the loop stops it.
    watcher_loop_ended_.wait();
  }

  void print(std::string_view line) override { log_out(line); }
  void exit_with_error(std::string_view message) override {
    log_err("quarlo: " + std::string(message));
    end_process(1);
  }
  void exit_process(int status) override {
    // At once: tearing the server down would wait for handlers that may
    // still run on the blocking pool.
    end_process(status);
  }

 private:
  std::string token_;
  DeviceTable devices_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<HttpServer> server_;
  std::shared_future<void> watcher_loop_ended_;
  std::shared_future<void> notifier_ended_;
};

}  // namespace

void run_daemon(const DaemonOptions& options) {
  if (auto made = ensure_data_dir(); !made) {
    log_err("quarlo: could not create the data folder " + data_dir() + ": " + made.error());
    end_process(1);
  }
  RealDaemonSteps steps;
  end_process(run_server(steps, options.port.value_or(daemon_port_from_env())));
}

}  // namespace quarlo
