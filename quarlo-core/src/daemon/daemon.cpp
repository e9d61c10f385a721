#include "daemon/daemon.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cloud/reach_supervisor.h"
#include "cloud/update_check.h"
#include "daemon/parts.h"
#include "daemon/startup.h"
#include "foundation/home.h"
#include "foundation/install_layout.h"
#include "foundation/policy.h"
#include "foundation/policy_document.h"
#include "foundation/settings.h"
#include "foundation/usage_notice.h"
#include "lib/lines.h"
#include "lib/log.h"
#include "server/app_state.h"
#include "server/listen.h"
#include "session_backend/native.h"

namespace quarlo {
namespace {

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// The steps as `quarlo server` runs them: the shared parts, and what only
// the command's own process does (the checks that stop it, the notice, the
// update check, remote access, its lines on standard output).
class RealDaemonSteps final : public DaemonSteps {
 public:
  void export_config_to_env() override {
    // While this is still the only thread: from here on every feature reads
    // its variable.
    const auto applied = parts_.export_config_to_env();
    if (!applied.empty()) log_out("config.json applied: " + join_texts(applied, ", "));
  }
  void make_size_pins() override { parts_.make_size_pins(); }
  bool session_host_available() override { return quarlo::session_host_available(); }
  std::optional<std::string> apply_admin_policy() override {
    const PolicyDocument policy = read_admin_policy_document();
    auto refused = apply_policy_outcome(policy.outcome, cloud_refusal_sender(), policy.ids);
    if (!refused) return std::nullopt;
    return std::string(*refused);
  }
  void resend_policy_refusals() override { flush_policy_refusals(cloud_refusal_sender()); }
  void show_usage_notice() override { quarlo::show_usage_notice(); }
  void run_startup_housekeeping() override { parts_.run_startup_housekeeping(); }
  void load_admin_token() override { parts_.load_admin_token(); }
  void load_device_store() override { parts_.load_device_store(); }
  void build_state() override { parts_.build_state(); }

  void spawn_session_watcher() override { parts_.spawn_session_watcher(); }
  void spawn_usage_report() override { parts_.spawn_usage_report(); }
  void spawn_uploads_sweep() override { parts_.spawn_uploads_sweep(); }
  void spawn_audit_retention() override { parts_.spawn_audit_retention(); }
  void spawn_attention_notifier() override { parts_.spawn_attention_notifier(); }

  IpAddress listen_host() override { return bind_host_from_env(); }
  Result<std::uint16_t> bind_listener(const IpAddress& address, std::uint16_t port) override {
    return parts_.bind_listener(address, port, {SIGINT, SIGTERM});
  }
  bool standalone_install() override { return headless_install_dir().has_value(); }
  void spawn_update_check() override { start_daemon_update_check(parts_.state()); }
  void spawn_remote_access(ReachReceiver stop, std::chrono::milliseconds poll,
                           std::uint16_t port) override {
    start_remote_access(*parts_.state(), std::move(stop), poll, port);
  }
  void build_router() override { parts_.build_router(); }
  HttpServer::Ended serve() override { return parts_.serve(); }

  void teardown() override { server_teardown(parts_); }
  void stop_all_session_watches() override { parts_.stop_all_session_watches(); }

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
  DaemonParts parts_;
};

}  // namespace

void run_daemon(const DaemonOptions& options) {
#ifdef __GLIBC__
  // Large answers (a download's 1 MiB chunks) are made on one thread of the
  // blocking pool and freed on another. glibc gives each of up to 8 threads
  // per core an arena of its own that keeps such blocks once freed, so a
  // burst of downloads would leave one in each; a few shared arenas reuse
  // them instead.
  ::mallopt(M_ARENA_MAX, 4);
  // Blocks of one or two MiB (a chunk, its Base64, a sealed record) come
  // and go for every piece of a download: kept in the arenas, not mapped
  // afresh, and an arena's free top handed back only past 6 MiB (more kept
  // raised the peak of many downloads at once). Handing it back at once
  // made every piece fault in and zero its pages anew.
  ::mallopt(M_MMAP_THRESHOLD, 2 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 6 << 20);
#endif
  if (auto made = ensure_data_dir(); !made) {
    log_err("quarlo: could not create the data folder " + data_dir() + ": " + made.error());
    end_process(1);
  }
  RealDaemonSteps steps;
  end_process(run_server(steps, options.port.value_or(daemon_port_from_env())));
}

}  // namespace quarlo
