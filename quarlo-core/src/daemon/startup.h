// The daemon's life as one fixed sequence over the steps it is made of:
// the start-up, serving until a stop signal, and the shutdown. The order is
// decided here once; the steps themselves are behind an interface, so the
// order can be checked with stand-ins and `quarlo server` wires the real ones
// (daemon.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/reach_channel.h"
#include "lib/result.h"
#include "server/http_server.h"
#include "server/listen.h"

namespace quarlo {

// How often the remote-access supervisor looks again.
inline constexpr std::chrono::milliseconds kRemoteAccessPoll{2'000};

class DaemonSteps {
 public:
  virtual ~DaemonSteps() = default;

  // ---- start-up, in this order ----
  virtual void export_config_to_env() = 0;
  // The process-wide size-pin registry, before anything can pin.
  virtual void make_size_pins() = 0;
  virtual bool session_host_available() = 0;
  // The message to stop with when the administrator policy was refused
  // (the refusal already reported or queued).
  virtual std::optional<std::string> apply_admin_policy() = 0;
  virtual void resend_policy_refusals() = 0;
  virtual void show_usage_notice() = 0;
  virtual void run_startup_housekeeping() = 0;
  virtual void load_admin_token() = 0;
  virtual void load_device_store() = 0;
  // The shared state from the token, the devices and the start settings.
  virtual void build_state() = 0;
  // The background tasks, each holding the shared state.
  virtual void spawn_session_watcher() = 0;
  virtual void spawn_usage_report() = 0;
  virtual void spawn_uploads_sweep() = 0;
  virtual void spawn_audit_retention() = 0;
  virtual void spawn_attention_notifier() = 0;
  // The listen address from the environment; its warnings go to standard
  // error.
  virtual IpAddress listen_host() = 0;
  // The port the listener got (the shared state keeps it), else the
  // system's error text. Stop signals are caught from here on.
  virtual Result<std::uint16_t> bind_listener(const IpAddress& address, std::uint16_t port) = 0;
  // Whether this program runs from the standalone server package.
  virtual bool standalone_install() = 0;
  virtual void spawn_update_check() = 0;
  virtual void spawn_remote_access(ReachReceiver stop, std::chrono::milliseconds poll,
                                   std::uint16_t port) = 0;
  virtual void build_router() = 0;
  // Until SIGINT or SIGTERM, or until serving ends by itself.
  virtual HttpServer::Ended serve() = 0;

  // ---- shutdown, in this order ----
  // server_teardown (daemon/parts.h).
  virtual void teardown() = 0;
  virtual void stop_all_session_watches() = 0;

  // ---- output and the end ----
  virtual void print(std::string_view line) = 0;  // one line on standard output
  // "quarlo: <message>" on standard error, then the end with status 1.
  virtual void exit_with_error(std::string_view message) = 0;
  // Ends the process at once with `status`.
  virtual void exit_process(int status) = 0;
};

// Runs the daemon through `steps` on `port` and gives the exit status. The
// real steps end the process inside (exit_with_error, exit_process), so
// this returns only with stand-ins.
int run_server(DaemonSteps& steps, std::uint16_t port);

}  // namespace quarlo
