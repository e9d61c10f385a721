#include "quarlo-desktop/src/lib/remote_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>

#include "cloud/reach_supervisor.h"
#include "foundation/cloud_link.h"
#include "foundation/cloud_notices.h"
#include "foundation/home.h"
#include "foundation/reach.h"
#include "foundation/relay_tunnel.h"
#include "foundation/settings.h"
#include "lib/blocking_pool.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/thread.h"
#include "quarlo-desktop/src/lib/bundled_server.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/remote_switch.h"

namespace quarlo::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint16_t kDefaultDaemonPort = 38787;

// The supervisor's own loop and pool, for the life of the process.
struct RemoteLoop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  BlockingPool pool;
  bool started = false;
};

struct Slot {
  std::mutex mu;  // held for a whole start or stop, so they run one after the other
  std::optional<ReachSender> stop;
  std::optional<SupervisorHandle> handle;
  // Kept across supervisors: a refused tunnel stays refused.
  std::optional<TargetTunnel> rejected;
};

Slot& slot() {
  static auto* s = new Slot;
  return *s;
}

std::mutex& refresh_lock() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::atomic<int> stops_in_progress{0};

RemoteLoop* remote_loop() {
  static auto* loop = new RemoteLoop;
  if (!loop->started) {
    auto thread = start_thread("remote-loop", 1u << 20, [] { loop->io.run(); });
    if (!thread) {
      log_err("remote access: could not start its thread");
      return nullptr;
    }
    pthread_detach(*thread);
    loop->started = true;
  }
  return loop;
}

// Whole content replaced; a link there is not followed, a failure ignored.
void replace_log(std::string_view text) {
  if (!make_dirs(logs_dir(), 0700)) return;
  const std::string path = cloudflared_log_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)write_all(fd, text.data(), text.size());
  ::close(fd);
}

// Whether the folder holds the file `name`.
bool holds(const std::string& data_dir, std::string_view name) {
  return ::access(path_join(data_dir, name).c_str(), F_OK) == 0;
}

// Under the slot lock.
bool supervisor_runs(const Slot& s) { return s.handle && !s.handle->finished(); }

// Under the slot lock: the refused tunnel as the supervisor last left it.
void take_rejected(Slot& s) {
  if (s.handle) s.rejected = s.handle->rejected();
}

// The stored tunnel, else a claim now. One claim at a time: a caller that
// waited while another claim ended takes that one's outcome, so a start and
// a supervisor pass never both claim for the same switch-on.
std::optional<TunnelCredentials> credentials_or_claim() {
  static std::mutex mu;
  static std::atomic<std::uint64_t> claims_ended{0};
  const std::uint64_t seen = claims_ended.load();
  std::lock_guard lock(mu);
  if (auto creds = load_tunnel_credentials()) return creds;
  if (claims_ended.load() != seen) return std::nullopt;
  // Its own error goes to the log; the user gets one sentence.
  if (auto claimed = claim_tunnel(); !claimed)
    log_err("remote access: could not get a relay tunnel yet (" + claimed.error() + ")");
  claims_ended.fetch_add(1);
  return load_tunnel_credentials();
}

// Under the slot lock.
void start_supervisor(Slot& s, const std::string& data_dir) {
  RemoteLoop* loop = remote_loop();
  if (!loop) return;
  take_rejected(s);
  SupervisorInputs in;
  in.port = bound_port().value_or(kDefaultDaemonPort);
  in.pool = &loop->pool;
  in.rejected = s.rejected;
  in.resolve = [data_dir]() -> RemoteTarget {
    if (!remote_access_wanted(data_dir)) return TargetOff{"off"};
    auto link = load_cloud_link();
    if (!link) return TargetOff{"not_linked"};
    auto creds = credentials_or_claim();
    if (!creds) return TargetRetry{};
    return TargetTunnel{link->url, creds->token, creds->hostname};
  };
  auto [tx, rx] = reach_channel();
  s.handle.emplace(remote_access_supervisor(std::move(in), std::move(rx), loop->io));
  s.stop.emplace(std::move(tx));
}

// Under the slot lock: a running supervisor looks again now, else one starts.
void nudge_or_start(Slot& s, const std::string& data_dir) {
  if (supervisor_runs(s)) {
    s.handle->nudge();
  } else {
    start_supervisor(s, data_dir);
  }
}

// Why a refused tunnel was refused, as the user reads it.
std::string_view refusal_text() {
  if (link_rejected.load()) return kRemoteLinkInvalidText;
  const AccountNotice notice = load_account_notice();
  if (notice.needsUpdate) return kRemoteTooOldText;
  if (notice.accountSuspended) return kRemotePausedText;
  return kRemoteLinkInvalidText;
}

bool supervisor_running() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  return supervisor_runs(s);
}

}  // namespace

std::optional<bool> read_remote_switch(const std::string& path) {
  auto text = read_file(path);
  if (!text || !*text) return std::nullopt;
  auto j = load_config_json(**text);
  if (!j) return std::nullopt;
  auto it = j->find("remote");
  if (it == j->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool migrate_desktop_remote_setting(const std::string& data_dir) {
  if (holds(data_dir, kRemoteMigratedName)) return true;
  const bool legacy = holds(data_dir, kTunnelMarkerName);
  const auto current = read_remote_switch(path_join(data_dir, "config.json"));
  // A missing switch reads as off.
  if (current.value_or(false) != legacy && !set_remote_switch(legacy)) return false;
  if (!make_dirs(data_dir, 0700)) return false;
  return static_cast<bool>(write_file_atomic(path_join(data_dir, kRemoteMigratedName), "1", 0600));
}

bool remote_access_wanted(const std::string& data_dir) {
  if (holds(data_dir, kRemoteMigratedName))
    return read_remote_switch(path_join(data_dir, "config.json")).value_or(false);
  return holds(data_dir, kTunnelMarkerName);
}

std::string cloudflared_log_path() { return path_join(logs_dir(), "cloudflared.log"); }

void force_refuse_relay_plaintext() { env_set("QUARLO_RELAY_PLAINTEXT", "refuse"); }

Status start_remote_access(const DesktopContext& context) {
  if (!load_cloud_link()) return fail(std::string(kRemoteNotLinkedText));
  if (!in_process_daemon_running()) return {};
  (void)make_dirs(context.data_dir, 0700);
  auto creds = credentials_or_claim();
  if (!creds || !load_cloud_link()) return fail(std::string(kRemoteClaimFailedText));

  Slot& s = slot();
  std::lock_guard lock(s.mu);
  take_rejected(s);
  if (s.rejected && s.rejected->token == creds->token) {
    const std::string_view why = refusal_text();
    replace_log(why);
    return fail(std::string(why));
  }
  (void)export_config_to_env();
  force_refuse_relay_plaintext();
  hold_usage_report_for_notice(context);
  replace_log("Connected to Relay Hub: https://" + bare_hostname(creds->hostname) + "\n");
  nudge_or_start(s, context.data_dir);
  return {};
}

bool stop_remote_access() {
  stops_in_progress.fetch_add(1);
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  const bool relay_ran = relay_tunnel_task_count.load() > 0;
  if (s.stop) s.stop->send(true);
  // Its relay ends within the grace; a hang here would hold the exit.
  if (s.handle && !s.handle->wait_for(30s)) log_err("remote access: the supervisor did not stop");
  take_rejected(s);
  s.stop.reset();
  s.handle.reset();
  stops_in_progress.fetch_sub(1);
  return relay_ran;
}

void refresh_remote_access(const DesktopContext& context) {
  std::lock_guard lock(refresh_lock());
  if (stop_remote_access()) replace_log("");
  if (remote_access_wanted(context.data_dir) && load_cloud_link()) (void)start_remote_access(context);
  write_remote_status(context);
}

bool remote_access_running() { return relay_tunnel_task_count.load() > 0; }

bool remote_access_dropped() { return link_rejected.load() && !remote_access_running(); }

void write_remote_status(const DesktopContext& context) {
  if (!in_process_daemon_running()) return;
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  nudge_or_start(s, context.data_dir);
}

RemoteWatcher::RemoteWatcher(DesktopServices& services, DesktopContext context)
    : services_(services), context_(std::move(context)) {}

void RemoteWatcher::cycle() {
  ++cycles_;
  services_.migrate_desktop_remote_setting();
  const bool wanted = services_.remote_access_wanted();
  // The migration mark is there exactly when the switch lives in config.json.
  const bool in_config = holds(context_.data_dir, kRemoteMigratedName);
  if (in_config) set_desktop_tunnel_marker(context_.data_dir, wanted);
  if (last_wanted_ && *last_wanted_ != wanted) {
    if (wanted) {
      (void)services_.start_remote_access();
    } else if (services_.stop_remote_access()) {
      replace_log("");
    }
  }
  last_wanted_ = wanted;
  if (cycles_ % 4 == 0 && in_process_server_lost() && stops_in_progress.load() == 0)
    (void)services_.start_bundled();
  if (wanted && !supervisor_running()) (void)services_.start_remote_access();
  services_.write_remote_status();
}

namespace {
std::atomic<bool> all_watchers_stopped{false};
}  // namespace

#ifdef QUARLO_TEST_HOOKS
void RemoteWatcher::stop_all(bool stopped) { all_watchers_stopped.store(stopped); }
#endif

void RemoteWatcher::run() {
  std::unique_lock lock(mu_);
  while (!stopped_ && !all_watchers_stopped.load()) {
    if (cv_.wait_for(lock, 5s, [this] { return stopped_ || all_watchers_stopped.load(); })) break;
    lock.unlock();
    cycle();
    lock.lock();
  }
}

void RemoteWatcher::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace quarlo::desktop
