// The daemon's parts as both of its hosts build them: `quarlo server`
// (daemon.cpp, which then ends the process) and the desktop's in-process
// daemon (embedded.h, which must leave nothing behind). Each member is one
// step; the hosts decide the order.
//
// One thread drives the steps; the shutdown steps are idempotent, so a
// second teardown after the drain is harmless.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "auth/device_store.h"
#include "lib/result.h"
#include "server/app_state.h"
#include "server/http_server.h"
#include "server/listen.h"

namespace quarlo {

class DaemonParts {
 public:
  DaemonParts() = default;
  // release_all() when the owner did not.
  ~DaemonParts();
  DaemonParts(const DaemonParts&) = delete;
  DaemonParts& operator=(const DaemonParts&) = delete;

  // ---- start-up ----
  // config.json into the unset variables; the names set, in table order.
  std::vector<std::string> export_config_to_env();
  // The process-wide size-pin registry, before anything can pin.
  void make_size_pins();
  void run_startup_housekeeping();
  void load_admin_token();
  void load_device_store();
  // The shared state from the token, the devices and the start settings,
  // with session management and the mirror stream wired in.
  void build_state();
  // The background tasks, each holding the state; their ends are kept.
  void spawn_session_watcher();
  void spawn_usage_report();
  void spawn_uploads_sweep();
  void spawn_audit_retention();
  void spawn_attention_notifier();
  // The listener: the port it got (kept in the state), else the system's
  // error text. Session sockets see a graceful stop (the shutdown signal)
  // before the listener goes; `stop_signals` are caught from here on.
  Result<std::uint16_t> bind_listener(const IpAddress& address, std::uint16_t port,
                                      std::vector<int> stop_signals);
  void build_router();
  HttpServer::Ended serve();

  // ---- shutdown ----
  // The steps of server_teardown; each may run again.
  void set_shutdown_signal();
  // Waits for the notifier's end first: its last tick must not take the
  // assertion again.
  void release_keep_awake();
  void flush_pending_input_audit();
  void release_hub_size_pins();
  // Blocking: on the state's pool, then the watcher loop's end.
  void stop_all_session_watches();
  // What the end of the process does for `quarlo server`: ends every hub's
  // attach client and waits for the hub threads, waits for every background
  // task, then lets go of the server and last of the state (its pool
  // joins). Session hosts are separate processes and stay. Idempotent.
  void release_all();

  const std::shared_ptr<AppState>& state() const { return state_; }
  HttpServer* server() const { return server_.get(); }

 private:
  std::string token_;
  DeviceTable devices_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<HttpServer> server_;
  std::shared_future<void> watcher_loop_ended_;
  std::shared_future<void> usage_report_ended_;
  std::shared_future<void> uploads_sweep_ended_;
  std::shared_future<void> audit_retention_ended_;
  std::shared_future<void> notifier_ended_;
};

// The daemon's teardown, shared by `quarlo server` and the in-process
// daemon: the shutdown signal (the background tasks end), keep-awake
// released, pending keystroke audit and statistics flushed, every hub's
// size pin given back and the hub closed to new ones. Safe to call again,
// and on parts that never got as far as a state.
void server_teardown(DaemonParts& parts);

}  // namespace quarlo
