#include "daemon/parts.h"

#include <chrono>

#include "attention/notifier.h"
#include "attention/watch_registry.h"
#include "capture/mirror_stream.h"
#include "daemon/housekeeping.h"
#include "daemon/server.h"
#include "files/uploads_sweep.h"
#include "foundation/settings.h"
#include "foundation/token.h"
#include "lib/log.h"
#include "live/hub.h"
#include "session_backend/session_services.h"
#include "session_backend/size_pins.h"
#include "session_backend/watch.h"
#include "usage/audit_input.h"
#include "usage/audit_retention.h"
#include "usage/usage.h"

namespace quarlo {
namespace {

// A hub whose attach client is killed ends within moments; this only
// bounds a hang.
constexpr auto kHubPumpsLimit = std::chrono::seconds(30);

void await(std::shared_future<void>& ended) {
  if (ended.valid()) ended.wait();
}

}  // namespace

DaemonParts::~DaemonParts() { release_all(); }

std::vector<std::string> DaemonParts::export_config_to_env() { return quarlo::export_config_to_env(); }

void DaemonParts::make_size_pins() { (void)size_pins(); }

void DaemonParts::run_startup_housekeeping() { quarlo::run_startup_housekeeping(); }

void DaemonParts::load_admin_token() { token_ = admin_token(); }

void DaemonParts::load_device_store() { devices_ = load_device_keys(); }

void DaemonParts::build_state() {
  AppStateOptions options;
  options.settings = read_start_settings();
  state_ = std::make_shared<AppState>(std::move(token_), std::move(devices_), std::move(options));
  wire_session_services(*state_);
  wire_mirror_stream(*state_);
}

void DaemonParts::spawn_session_watcher() { watcher_loop_ended_ = start_watcher_loop(state_); }
void DaemonParts::spawn_usage_report() { usage_report_ended_ = start_usage_report(state_); }
void DaemonParts::spawn_uploads_sweep() { uploads_sweep_ended_ = start_uploads_sweep(state_); }
void DaemonParts::spawn_audit_retention() { audit_retention_ended_ = start_audit_retention(state_); }
void DaemonParts::spawn_attention_notifier() { notifier_ended_ = start_attention_notifier(state_); }

Result<std::uint16_t> DaemonParts::bind_listener(const IpAddress& address, std::uint16_t port,
                                                 std::vector<int> stop_signals) {
  HttpServer::Options options;
  options.stop_signals = std::move(stop_signals);
  // Session sockets see the stop and close before the listener goes. Weak:
  // the server must not keep the state past its owner's release.
  options.on_stop_signal = [weak = std::weak_ptr<AppState>(state_)] {
    if (auto state = weak.lock()) state->shutdown.set();
  };
  auto server = HttpServer::bind(address, port, std::move(options));
  if (!server) return fail(server.error());
  server_ = std::move(*server);
  state_->listen_port = server_->port();
  return server_->port();
}

void DaemonParts::build_router() { server_->set_router(quarlo::build_router(state_)); }

HttpServer::Ended DaemonParts::serve() { return server_->serve(); }

void DaemonParts::set_shutdown_signal() {
  if (state_) state_->shutdown.set();
}

void DaemonParts::release_keep_awake() {
  if (!state_) return;
  await(notifier_ended_);
  state_->keep_awake.stop();
}

void DaemonParts::flush_pending_input_audit() {
  if (state_) quarlo::flush_pending_input_audit();
}

void DaemonParts::release_hub_size_pins() {
  if (state_ && state_->live_sessions) close_all_hub_size_pins(*state_->live_sessions);
}

void DaemonParts::stop_all_session_watches() {
  if (!state_) return;
  if (state_->watches) {
    // Stopping waits for the watch processes: on the blocking pool.
    std::promise<void> stopped;
    state_->blocking.submit([watches = state_->watches, &stopped] {
      stop_all_watchers(*watches);
      stopped.set_value();
    });
    stopped.get_future().wait();
  }
  // A scan that was running may have started one more; the loop stops it.
  await(watcher_loop_ended_);
}

void DaemonParts::release_all() {
  if (!state_) {
    server_.reset();
    return;
  }
  set_shutdown_signal();
  if (state_->live_sessions) {
    if (!end_live_hubs(*state_->live_sessions, kHubPumpsLimit))
      log_err("quarlo: the session output threads did not end in time");
  }
  for (auto* ended : {&watcher_loop_ended_, &usage_report_ended_, &uploads_sweep_ended_,
                      &audit_retention_ended_, &notifier_ended_}) {
    await(*ended);
    *ended = {};
  }
  // The server's route table and connections hold the state: they go first.
  server_.reset();
  state_.reset();
}

void server_teardown(DaemonParts& parts) {
  parts.set_shutdown_signal();
  parts.release_keep_awake();
  parts.flush_pending_input_audit();
  parts.release_hub_size_pins();
}

}  // namespace quarlo
