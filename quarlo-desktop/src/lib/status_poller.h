// The status poller: the desktop's one reader of the daemon's status. A
// task on the desktop's runtime for the life of the process; each poll asks
// the daemon for its status and, while it runs, for the sessions waiting
// for an answer, and turns the answers into
// - the status snapshot for the page: kept as the last snapshot, and sent
//   as the event "status-update" whenever it changed;
// - `TrayStatus`, after which the tray item is refreshed;
// - the preview port the daemon reported, for the remote-access relay.
// It then sleeps 2 s while the main window is shown, else 6 s; a permit of
// `status_wake` (given when the window is shown) ends the sleep at once.
//
// Threads: the task runs on a strand of the runtime's loop; everything that
// blocks (the admin calls, the window query, which waits for the main
// thread, the tray refresh and the event) runs on the runtime's blocking
// pool while the task waits. `StatusBoard` is shared with any thread: the
// tray fields and the snapshot sit behind one lock each, held only to copy
// or replace them, never both at once; the preview port is one atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json_record.h"
#include "lib/wakeup.h"
#include "quarlo-desktop/src/lib/admin_types.h"

namespace quarlo::desktop {

class DesktopRuntime;
class DesktopServices;
class EventSink;

// What the page gets of the daemon's status: {"ok":true,"status":{...}} or
// {"error":...,"kind":...,"ok":false}, members in ascending byte order.
using StatusSnapshot = json::Json;

enum class StatusKind : std::uint8_t {
  kRunning = 0,     // the daemon runs and nobody waits
  kAttention = 1,   // it runs and at least one session waits for an answer
  kStopped = 2,     // the status request failed, or the daemon is not running
  kConnecting = 3,  // until the first poll completes
};

std::string_view status_kind_name(StatusKind kind);

// The desktop theme the tray icon is drawn for.
enum class TrayTheme : std::uint8_t { kLight = 0, kDark = 1 };

// What the tray item shows. The poller writes the first four fields; the
// tray's refresh reads them and keeps the last three for itself.
struct TrayStatus {
  std::vector<std::string> attention_session_ids;
  StatusKind kind = StatusKind::kConnecting;
  std::optional<std::uint32_t> sessions;
  std::optional<std::uint32_t> devices;
  std::optional<StatusKind> last_applied_kind;
  TrayTheme last_applied_theme = TrayTheme::kLight;
  std::optional<std::string> cached_tooltip;
};

// The values the poller keeps for the rest of the program.
class StatusBoard {
 public:
  TrayStatus tray() const;
  // Runs `change` under the tray lock; it must not block.
  void update_tray(const std::function<void(TrayStatus&)>& change);

  // The last snapshot as compact JSON text; nothing before the first poll.
  std::optional<std::string> snapshot() const;
  void set_snapshot(std::string json_text);

  // 0: none.
  std::uint16_t preview_port() const { return preview_port_.load(std::memory_order_relaxed); }
  void set_preview_port(std::uint16_t port) { preview_port_.store(port, std::memory_order_relaxed); }

 private:
  mutable std::mutex tray_mu_;
  TrayStatus tray_;
  mutable std::mutex snapshot_mu_;
  std::optional<std::string> snapshot_;
  std::atomic<std::uint16_t> preview_port_{0};
};

// The program's board, and its two values as the rest of the program reads
// them.
StatusBoard& status_board();
std::optional<std::string> last_status_snapshot();
std::uint16_t reported_preview_port();

// The main window as the poller asks after it. A query that failed is
// nothing: a failed visibility query counts as visible, a failed minimised
// query as not minimised.
struct MainWindowState {
  bool exists = false;
  std::optional<bool> visible;
  std::optional<bool> minimised;
};

bool counts_as_shown(const MainWindowState& window);

class WindowProbe {
 public:
  virtual ~WindowProbe() = default;
  // May block (the window lives on the main thread).
  virtual MainWindowState main_window_state() = 0;
};

struct PollerSettings {
  std::chrono::milliseconds shown_interval{2000};
  std::chrono::milliseconds hidden_interval{6000};
  // The /attention request's limit: 1 s plus 800 ms.
  std::chrono::milliseconds attention_timeout{1800};
};

// What the poller works with; everything pointed at outlives the runtime.
struct PollerParts {
  DesktopServices* services = nullptr;
  StatusBoard* board = nullptr;
  WindowProbe* window = nullptr;
  EventSink* events = nullptr;
  Wakeup* wake = nullptr;
  // Refreshes the tray item from the board; may block.
  std::function<void()> refresh_tray_status;
  // Called at the end of every poll, for observers; may be empty.
  std::function<void()> polled;
  PollerSettings settings;
};

// Starts `status_poller` as a task on the runtime. It never ends by itself;
// it goes with the runtime.
void start_status_poller(DesktopRuntime& runtime, PollerParts parts);

// ---- the pieces of one poll ----

// {"ok":true,"status":{...}}: all 17 members, absent ones null, except
// `keepAwake` and `devicesRev`, which are left out when absent.
StatusSnapshot success_snapshot(const AdminStatus& status);
// {"error":<message>,"kind":<kind>,"ok":false}.
StatusSnapshot failure_snapshot(const AdminCallError& error);
// The `sessionId` of each element of the reply's `attention` list that is
// an object with a text `sessionId`, in order, repeats kept.
std::vector<std::string> attention_session_ids(const json::Json& reply);
// Whether `now` differs from what was last sent: always before anything
// was; while the window is not shown, a difference in `status.uptimeMs`
// alone does not count.
bool snapshot_changed(const std::optional<StatusSnapshot>& last_emitted, const StatusSnapshot& now, bool shown);

}  // namespace quarlo::desktop
