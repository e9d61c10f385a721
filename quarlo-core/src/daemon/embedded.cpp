#include "daemon/embedded.h"

#include <system_error>
#include <utility>

#include "lib/log.h"

namespace quarlo {

Result<std::unique_ptr<EmbeddedDaemon>> EmbeddedDaemon::start(const IpAddress& address,
                                                              std::uint16_t port) {
  std::unique_ptr<EmbeddedDaemon> daemon(new EmbeddedDaemon());
  DaemonParts& parts = daemon->parts_;
  parts.make_size_pins();
  parts.run_startup_housekeeping();
  parts.load_admin_token();
  parts.load_device_store();
  parts.build_state();
  // No signals: the program around it handles them.
  auto bound = parts.bind_listener(address, port, {});
  if (!bound) return fail(bound.error());
  daemon->port_ = *bound;
  try {
    daemon->thread_ = std::thread([d = daemon.get()] { d->serve_in_process(); });
  } catch (const std::system_error& e) {
    return fail(std::string("could not start the server thread: ") + e.what());
  }
  return daemon;
}

EmbeddedDaemon::~EmbeddedDaemon() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

void EmbeddedDaemon::request_stop() {
  {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
  }
  changed_.notify_all();
}

bool EmbeddedDaemon::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [this] { return ended_; });
}

void EmbeddedDaemon::serve_in_process() {
  parts_.spawn_session_watcher();
  parts_.spawn_usage_report();
  parts_.spawn_uploads_sweep();
  parts_.spawn_audit_retention();
  parts_.spawn_attention_notifier();
  // Again: the first ran before the state existed.
  parts_.run_startup_housekeeping();
  parts_.build_router();

  std::thread watcher;
  try {
    watcher = std::thread([this] { watch_shutdown_signal(); });
  } catch (const std::system_error& e) {
    // Nothing could stop it: it does not serve.
    log_err(std::string("quarlo: could not watch for the stop: ") + e.what());
  }
  if (watcher.joinable()) {
    const HttpServer::Ended ended = parts_.serve();
    // Without a request, serving ended because accepting failed.
    if (ended.error) {
      lost_ = true;
      log_err("quarlo: server stopped: " + *ended.error);
    }
  }
  request_stop();  // wakes the watcher when serving ended by itself
  if (watcher.joinable()) watcher.join();

  server_teardown(parts_);
  parts_.stop_all_session_watches();
  parts_.release_all();
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  changed_.notify_all();
}

void EmbeddedDaemon::watch_shutdown_signal() {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return stop_requested_; });
  }
  // The listener still accepts while the tasks are told to end; it closes
  // in the graceful stop.
  server_teardown(parts_);
  parts_.server()->stop_gracefully();
}

}  // namespace quarlo
