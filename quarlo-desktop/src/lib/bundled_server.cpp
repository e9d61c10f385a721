#include "quarlo-desktop/src/lib/bundled_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "daemon/embedded.h"
#include "foundation/policy.h"
#include "foundation/policy_document.h"
#include "foundation/settings.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/lines.h"
#include "quarlo-desktop/src/lib/bundled.h"
#include "quarlo-desktop/src/lib/desktop_logs.h"
#include "quarlo-desktop/src/lib/reporting.h"
#include "quarlo-desktop/src/lib/runtime.h"
#include "server/listen.h"
#include "session_host/spawn_env.h"

namespace quarlo::desktop {
namespace {

constexpr const char* kStaleServerLog = "bundled-server.log";

// The serving daemon and the one stopped last, whose server may still be
// tearing down. Its mutex is held for a whole start.
struct BundledServerSlot {
  std::mutex mu;
  std::shared_ptr<EmbeddedDaemon> serving;
  std::shared_ptr<EmbeddedDaemon> stopped;
  // Servers that outlived their wait: kept, never destroyed under the lock.
  std::vector<std::shared_ptr<EmbeddedDaemon>> lingering;
};

BundledServerSlot& slot() {
  static BundledServerSlot* s = new BundledServerSlot;  // lives to the process's end
  return *s;
}

std::atomic<bool> g_running{false};
// The serving daemon's port, 0 without one: read without the slot's lock,
// which a start holds for seconds, by every admin call.
std::atomic<std::uint16_t> g_bound_port{0};
std::atomic<bool> g_tool_refused{false};

struct RefusalReason {
  std::mutex mu;
  std::optional<std::string> text;
};
RefusalReason& refusal_reason() {
  static RefusalReason* r = new RefusalReason;
  return *r;
}
void store_refusal_reason(std::optional<std::string> text) {
  auto& r = refusal_reason();
  std::lock_guard lock(r.mu);
  r.text = std::move(text);
}

// Any program accepting on 127.0.0.1 at the port within the time: a
// non-blocking connect, then a wait for it to become writable, measured on
// the monotonic clock across interruptions.
bool port_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
  }
}

// Waits for the server stopped last; the slot's lock is held. One that does
// not end in time is kept aside and the start goes on.
void settle_stopped_server(BundledServerSlot& s) {
  if (!s.stopped) return;
  if (s.stopped->wait_ended(kPreviousServerWait)) {
    s.stopped.reset();  // joins its ended thread
  } else {
    s.lingering.push_back(std::move(s.stopped));
  }
}

DaemonStartOutcome refused(std::string reason) {
  return DaemonStartOutcome{DaemonStartOutcome::Kind::kPolicyRefused, std::move(reason)};
}

// The policy as `quarlo server` reads it; a refusal is handed to a worker,
// since reporting it may take the cloud's time.
std::optional<DaemonStartOutcome> apply_policy(const DesktopContext& context) {
  const PolicyDocument document = read_admin_policy_document();
  std::optional<PolicyRefusal> refusal;
  if (std::holds_alternative<NoPolicy>(document.outcome)) {
    clear_setting_locks();
  } else if (const auto* verified = std::get_if<VerifiedPolicy>(&document.outcome)) {
    auto applied = apply_admin_policy(verified->policy);
    if (!applied) {
      refusal = applied.error();
    } else if (!applied->empty()) {
      append_daemon_log(context, "policy applied: " + join_texts(*applied, ", "));
    }
  } else {
    refusal = std::get<PolicyRefusal>(document.outcome);
  }
  if (!refusal) {
    store_refusal_reason(std::nullopt);
    return std::nullopt;
  }
  const std::string reason(quarlo::policy_refusal_reason(*refusal));
  append_daemon_log(context, "REFUSED to start: the signed settings were " + reason);
  store_refusal_reason(reason);
  g_running = false;
  g_bound_port = 0;
  desktop_runtime().blocking().submit([r = *refusal, ids = document.ids] {
    (void)report_policy_refusal(r, cloud_refusal_sender(), ids);
  });
  return refused(reason);
}

void check_tool(const DesktopContext& context) {
  auto checked = check_shipped_tool(context.shipped_program, built_in_tool_pin());
  if (checked) {
    g_tool_refused = false;
    env_set("QUARLO_SESSION_HOST_BIN", checked->path);
    append_daemon_log(context, "session host: bundled (" + std::string(checked->method) + ")");
  } else {
    g_tool_refused = true;
    env_unset("QUARLO_SESSION_HOST_BIN");
    append_daemon_log(context, "session host: REFUSED the bundled tool (" + checked.error() +
                                   ") — no session engine");
  }
}

}  // namespace

std::uint16_t bundled_port() { return daemon_port_from_env(); }

void hold_usage_report_for_notice(const DesktopContext& context) {
  if (env_get("QUARLO_USAGE_REPORT")) return;
  if (is_usage_notice_pending(context.data_dir)) env_set("QUARLO_USAGE_REPORT", "0");
}

DaemonStartOutcome start_bundled(const DesktopContext& context) {
  // It blocks on the bind and the housekeeping: never on a loop's thread.
  assert(!desktop_runtime().on_loop_thread());
  const std::uint16_t port = bundled_port();
  if (context.log_dir) (void)::unlink((*context.log_dir + "/" + kStaleServerLog).c_str());
  append_daemon_log(context, "start_bundled: port " + std::to_string(port));

  BundledServerSlot& s = slot();
  std::lock_guard lock(s.mu);
  if (s.serving) return DaemonStartOutcome{DaemonStartOutcome::Kind::kStarted, {}};
  settle_stopped_server(s);

  if (port_answers(port, kProbeTimeout)) {
    append_daemon_log(context, "port " + std::to_string(port) +
                                   " already answering — deferring to the daemon already there");
    g_running = false;
    g_bound_port = 0;
    g_tool_refused = false;
    return DaemonStartOutcome{DaemonStartOutcome::Kind::kDeferred, {}};
  }

  if (auto applied = export_config_to_env(); !applied.empty())
    append_daemon_log(context, "config.json applied: " + join_texts(applied, ", "));
  env_set("QUARLO_RELAY_PLAINTEXT", "refuse");
  hold_usage_report_for_notice(context);
  check_tool(context);
  if (auto refusal = apply_policy(context)) return *refusal;
  const std::string locale = session_locale();
  env_set("LANG", locale);
  env_set("LC_ALL", locale);

  const IpAddress host = bind_host_from_env();
  auto daemon = EmbeddedDaemon::start(host, port);
  if (!daemon) {
    append_daemon_log(context, "FAILED to bind " + socket_address_text(host, port) + ": " + daemon.error());
    g_running = false;
    g_bound_port = 0;
    return DaemonStartOutcome{DaemonStartOutcome::Kind::kFailed, {}};
  }
  append_daemon_log(context, "bound; serving");
  desktop_runtime().blocking().submit([] { flush_policy_refusals(cloud_refusal_sender()); });
  s.serving = std::move(*daemon);
  g_bound_port = s.serving->bound_port();
  g_running = true;
  return DaemonStartOutcome{DaemonStartOutcome::Kind::kStarted, {}};
}

bool stop_bundled_server() {
  BundledServerSlot& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.serving) return false;
  s.serving->request_stop();
  if (s.stopped) s.lingering.push_back(std::move(s.stopped));
  s.stopped = std::move(s.serving);
  g_running = false;
  g_bound_port = 0;
  return true;
}

bool in_process_daemon_running() { return g_running.load(); }

bool shipped_tool_refused() { return g_tool_refused.load(); }

std::optional<std::string> policy_refusal_reason() {
  auto& r = refusal_reason();
  std::lock_guard lock(r.mu);
  return r.text;
}

bool in_process_server_lost() {
  BundledServerSlot& s = slot();
  std::lock_guard lock(s.mu);
  return s.serving && s.serving->lost();
}

std::optional<std::uint16_t> bound_port() {
  const std::uint16_t port = g_bound_port.load();
  if (port == 0) return std::nullopt;
  return port;
}

bool wait_for_stopped_server(std::chrono::milliseconds limit) {
  BundledServerSlot& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.stopped) return true;
  if (!s.stopped->wait_ended(limit)) return false;
  s.stopped.reset();  // its thread is joined
  return true;
}

}  // namespace quarlo::desktop
