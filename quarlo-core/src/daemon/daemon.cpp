#include "daemon/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "server/app_state.h"
#include "auth/device_store.h"
#include "files/uploads_sweep.h"
#include "foundation/home.h"
#include "daemon/housekeeping.h"
#include "server/http_server.h"
#include "lib/log.h"
#include "server/listen.h"
#include "foundation/policy.h"
#include "foundation/policy_document.h"
#include "daemon/server.h"
#include "session_backend/native.h"
#include "session_backend/session_services.h"
#include "session_backend/size_pins.h"
#include "session_host/engine_error.h"
#include "session_backend/watch.h"
#include "attention/notifier.h"
#include "attention/watch_registry.h"
#include "foundation/settings.h"
#include "foundation/token.h"
#include "lib/version.h"
#include "capture/mirror_stream.h"
#include "cloud/reach_supervisor.h"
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

[[noreturn]] void fatal(std::string_view message) {
  log_err("quarlo: " + std::string(message));
  end_process(1);
}

}  // namespace

void run_daemon(const DaemonOptions& options) {
  // Session management, the background tasks and remote access join this
  // sequence as they arrive.
  if (auto made = ensure_data_dir(); !made)
    fatal("could not create the data folder " + data_dir() + ": " + made.error());
  // Settings go into the environment while this is still the only thread:
  // from here on every feature reads its variable.
  export_config_to_env();
  // Made before anything can pin a session's size.
  (void)size_pins();
  // Without the session host program there is nothing to serve.
  if (!session_host_available()) fatal(kSessionEngineUnavailableText);
  const PolicyDocument policy = read_admin_policy_document();
  run_policy_step(policy.outcome, cloud_refusal_sender(), policy.ids);
  run_startup_housekeeping();
  std::string token = admin_token();
  DeviceTable devices = load_device_keys();

  AppStateOptions state_options;
  state_options.settings = read_start_settings();
  auto state =
      std::make_shared<AppState>(std::move(token), std::move(devices), std::move(state_options));

  wire_session_services(*state);
  wire_mirror_stream(*state);

  // The background tasks, in their start-up order.
  start_audit_retention(state);
  const std::shared_future<void> watcher_loop_ended = start_watcher_loop(state);
  start_usage_report(state);
  // After the store and its hooks exist.
  const std::shared_future<void> notifier_ended = start_attention_notifier(state);

  const IpAddress address = bind_host_from_env();
  const std::uint16_t port = options.port.value_or(daemon_port_from_env());
  const std::string listen_text = socket_address_text(address, port);

  HttpServer::Options server_options;
  // Session sockets see the stop and close before the listener goes.
  server_options.on_stop_signal = [state] { state->shutdown.set(); };
  server_options.on_serving = [&listen_text, state] {
    log_out(std::string("quarlo ") + kVersion + " listening on " + listen_text);
    start_remote_access(*state);
  };
  auto server = HttpServer::bind(build_router(state), address, port, server_options);
  if (!server)
    fatal("could not bind " + listen_text + ": " + server.error() +
                 " (is another daemon running?)");
  state->listen_port = (*server)->port();
  // The daemon's background tasks, once the listener is bound.
  start_uploads_sweep(state);

  auto ended = (*server)->serve({SIGINT, SIGTERM});
  if (ended.error) fatal("server stopped: " + *ended.error);
  if (!ended.signal) end_process(0);

  // The shutdown sequence: wake every task that waits for the stop. Open
  // connections are cut when the process exits.
  state->shutdown.set();
  // No watch child outlives the daemon.
  {
    std::promise<void> stopped;
    state->blocking.submit([&state, &stopped] {
      stop_all_watchers(*state->watches);
      stopped.set_value();
    });
    stopped.get_future().wait();
    // A scan that was running may have started one more; the loop stops it.
    watcher_loop_ended.wait();
  }
  // Nothing may keep the computer awake once the daemon is gone; the
  // notifier's last tick must not take the assertion again after this.
  notifier_ended.wait();
  state->keep_awake.stop();
  // Typed input still summed in memory goes into the audit log.
  flush_pending_input_audit();
  log_out("quarlo stopped");
  // Leave at once: tearing the server down would wait for handlers that
  // may still run on the blocking pool.
  end_process(0);
}

}  // namespace quarlo
