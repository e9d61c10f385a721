#include "quarlo-desktop/src/lib/status_poller.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <memory>

#include "quarlo-desktop/src/lib/admin/admin_status.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/event_sink.h"
#include "quarlo-desktop/src/lib/runtime_io.h"
#include "quarlo-desktop/src/lib/setup.h"
#include "server/asio_blocking.h"

namespace quarlo::desktop {
namespace {

namespace asio = boost::asio;
using json::Json;

constexpr std::string_view kStatusEvent = "status-update";

// ---- sleeping until the interval passes or a permit comes ----

// One sleep's timer. A permit's listener may run on any thread, after the
// sleep ended too: it only posts to the task's strand, which cancels the
// timer unless the sleep is over.
struct Sleep {
  explicit Sleep(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool over = false;  // on the strand
};

class ListenerGuard {
 public:
  ListenerGuard(Wakeup& wake, std::uint64_t id) : wake_(wake), id_(id) {}
  ~ListenerGuard() { wake_.forget(id_); }
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;

 private:
  Wakeup& wake_;
  std::uint64_t id_;
};

bool take_permit(Wakeup& wake) { return wake.wait_for(std::chrono::milliseconds(0)); }

asio::awaitable<void> sleep_or_wake(Wakeup& wake, std::chrono::milliseconds interval) {
  const auto ex = co_await asio::this_coro::executor;
  auto sleep = std::make_shared<Sleep>(ex);
  // Listening first, then looking for a kept permit: a permit given in
  // between is seen one way or the other.
  ListenerGuard guard(wake, wake.on_notify([ex, weak = std::weak_ptr<Sleep>(sleep)] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock(); s && !s->over) s->timer.cancel();
    });
  }));
  if (take_permit(wake)) co_return;
  sleep->timer.expires_after(interval);
  boost::system::error_code ignored;
  co_await sleep->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  sleep->over = true;
  // The permit that ended the sleep is used up.
  (void)take_permit(wake);
}

// ---- one poll ----

struct PollerMemory {
  std::optional<StatusSnapshot> last_emitted;
};

// Returns whether the window counted as shown.
asio::awaitable<bool> poll_once(const PollerParts& p, BlockingPool& pool, PollerMemory& memory) {
  // 1-2: the status, the snapshot and the kind.
  auto status = co_await run_blocking(
      pool, [&] { return std::optional<Result<AdminStatus, AdminCallError>>(p.services->fetch_admin_status()); });
  StatusSnapshot snapshot;
  StatusKind kind = StatusKind::kStopped;
  std::optional<std::uint32_t> sessions, devices;
  std::uint16_t preview_port = 0;
  if (*status) {
    const AdminStatus& s = **status;
    snapshot = success_snapshot(s);
    kind = s.running ? StatusKind::kRunning : StatusKind::kStopped;
    sessions = s.sessions;
    devices = s.devices;
    preview_port = s.preview_port.value_or(0);
  } else {
    snapshot = failure_snapshot(status->error());
  }
  // 3.
  p.board->set_preview_port(preview_port);

  // 4: the sessions waiting for an answer, only while the daemon runs.
  std::vector<std::string> waiting;
  if (kind == StatusKind::kRunning) {
    auto reply = co_await run_blocking(pool, [&] {
      return std::optional<Result<Json, AdminCallError>>(
          p.services->desktop_admin_get("/attention", p.settings.attention_timeout));
    });
    if (*reply) waiting = attention_session_ids(**reply);
    if (!waiting.empty()) kind = StatusKind::kAttention;
  }

  // 5: the tray's fields, then its refresh, with the lock let go.
  p.board->update_tray([&](TrayStatus& t) {
    t.attention_session_ids = std::move(waiting);
    t.kind = kind;
    t.sessions = sessions;
    t.devices = devices;
  });
  if (p.refresh_tray_status) co_await run_blocking(pool, [&] {
      p.refresh_tray_status();
      return true;
    });

  // 6.
  std::string text = json::dump(snapshot);
  p.board->set_snapshot(text);

  // 7-9: the change test against what was last sent.
  const MainWindowState window = co_await run_blocking(pool, [&] { return p.window->main_window_state(); });
  const bool shown = counts_as_shown(window);
  if (snapshot_changed(memory.last_emitted, snapshot, shown)) {
    memory.last_emitted = std::move(snapshot);
    // A failure to deliver is the sink's to drop; the snapshot counts as sent.
    co_await run_blocking(pool, [&] {
      p.events->emit(kStatusEvent, text);
      return true;
    });
  }
  co_return shown;
}

// The task: one poll, then the sleep, for ever.
asio::awaitable<void> status_poller(std::shared_ptr<const PollerParts> parts, BlockingPool* pool) {
  PollerMemory memory;
  for (;;) {
    bool shown = false;
    try {
      shown = co_await poll_once(*parts, *pool, memory);
    } catch (...) {
      // A fault in one poll is no reason to stop watching the daemon.
      report_escaped_exception();
    }
    if (parts->polled) parts->polled();
    co_await sleep_or_wake(*parts->wake,
                           shown ? parts->settings.shown_interval : parts->settings.hidden_interval);
  }
}

Json without_uptime(Json j) {
  if (j.is_object())
    if (auto it = j.find("status"); it != j.end() && it->is_object()) it->erase("uptimeMs");
  return j;
}

}  // namespace

std::string_view status_kind_name(StatusKind kind) {
  switch (kind) {
    case StatusKind::kRunning:
      return "running";
    case StatusKind::kAttention:
      return "attention";
    case StatusKind::kStopped:
      return "stopped";
    case StatusKind::kConnecting:
      break;
  }
  return "connecting";
}

TrayStatus StatusBoard::tray() const {
  std::lock_guard lock(tray_mu_);
  return tray_;
}

void StatusBoard::update_tray(const std::function<void(TrayStatus&)>& change) {
  std::lock_guard lock(tray_mu_);
  change(tray_);
}

std::optional<std::string> StatusBoard::snapshot() const {
  std::lock_guard lock(snapshot_mu_);
  return snapshot_;
}

void StatusBoard::set_snapshot(std::string json_text) {
  std::lock_guard lock(snapshot_mu_);
  snapshot_ = std::move(json_text);
}

StatusBoard& status_board() {
  // Never destroyed: the poller may still write to it as the process ends.
  static StatusBoard* board = new StatusBoard;
  return *board;
}

std::optional<std::string> last_status_snapshot() { return status_board().snapshot(); }

std::uint16_t reported_preview_port() { return status_board().preview_port(); }

bool counts_as_shown(const MainWindowState& window) {
  return window.exists && window.visible.value_or(true) && !window.minimised.value_or(false);
}

void start_status_poller(DesktopRuntime& runtime, PollerParts parts) {
  auto shared = std::make_shared<const PollerParts>(std::move(parts));
  auto& io = runtime_io(runtime);
  asio::co_spawn(asio::make_strand(io), status_poller(std::move(shared), &runtime.blocking()), asio::detached);
}

StatusSnapshot success_snapshot(const AdminStatus& s) {
  Json out = Json::object();
  out["ok"] = true;
  out["status"] = json::to_sorted(admin_status_to_json(s));
  return out;
}

StatusSnapshot failure_snapshot(const AdminCallError& error) {
  Json out = Json::object();
  out["ok"] = false;
  out["kind"] = error.kind;
  out["error"] = error.message;
  return out;
}

std::vector<std::string> attention_session_ids(const Json& reply) {
  std::vector<std::string> ids;
  if (!reply.is_object()) return ids;
  auto list = reply.find("attention");
  if (list == reply.end() || !list->is_array()) return ids;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    auto id = element.find("sessionId");
    if (id != element.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

bool snapshot_changed(const std::optional<StatusSnapshot>& last_emitted, const StatusSnapshot& now, bool shown) {
  if (!last_emitted) return true;
  if (shown) return !json::same_value(*last_emitted, now);
  // The daemon's uptime grows between polls; alone it is no news to a page
  // nobody looks at.
  return !json::same_value(without_uptime(*last_emitted), without_uptime(now));
}

}  // namespace quarlo::desktop
