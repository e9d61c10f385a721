#include "daemon/startup.h"

#include "lib/version.h"
#include "session_host/engine_error.h"

namespace quarlo {

namespace {

int fail(DaemonSteps& steps, std::string_view message) {
  steps.exit_with_error(message);
  return 1;
}

}  // namespace

int run_server(DaemonSteps& steps, std::uint16_t port) {
  steps.export_config_to_env();
  steps.make_size_pins();
  // Without the session host program there is nothing to serve.
  if (!steps.session_host_available())
    return fail(steps, kSessionEngineUnavailableText);
  if (auto refused = steps.apply_admin_policy()) return fail(steps, *refused);
  steps.resend_policy_refusals();
  steps.show_usage_notice();
  steps.run_startup_housekeeping();
  steps.load_admin_token();
  steps.load_device_store();
  steps.build_state();

  steps.spawn_session_watcher();
  steps.spawn_usage_report();
  steps.spawn_uploads_sweep();
  steps.spawn_audit_retention();
  steps.spawn_attention_notifier();

  const IpAddress host = steps.listen_host();
  // The line names the address as asked for: port 0 stays 0 there.
  const std::string listen_text = socket_address_text(host, port);
  auto bound = steps.bind_listener(host, port);
  if (!bound)
    return fail(steps, "could not bind " + listen_text + ": " + bound.error() +
                           " (is another daemon running?)");
  steps.print(std::string("quarlo ") + kVersion + " listening on " + listen_text);

  if (steps.standalone_install()) steps.spawn_update_check();
  // Kept for as long as the daemon runs: dropping it would stop remote
  // access, and the process ends before this frame does.
  auto [reach_stop, reach_seen] = reach_channel();
  // The supervisor forwards to the port actually bound (with --port 0 the
  // asked-for port names nothing).
  steps.spawn_remote_access(std::move(reach_seen), kRemoteAccessPoll, *bound);
  steps.build_router();

  const HttpServer::Ended ended = steps.serve();
  if (ended.error) return fail(steps, "server stopped: " + *ended.error);
  if (!ended.signal) {
    steps.exit_process(0);
    return 0;
  }

  steps.teardown();
  steps.stop_all_session_watches();
  steps.print("quarlo stopped");
  steps.exit_process(0);
  return 0;
}

}  // namespace quarlo
