// AppState: the daemon's one shared state, built once by the serve command,
// held behind a shared pointer by the router, every handler, the request
// gate and the background tasks, and alive until the daemon stops. Each
// member guards itself; nothing here is locked as a whole.
//
// Later parts of the daemon add their members here (the live session table,
// the output hubs, keep-awake) as they arrive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/request_auth.h"
#include "foundation/keep_awake.h"
#include "lib/blocking_pool.h"
#include "lib/broadcast.h"
#include "lib/fifo_semaphore.h"
#include "lib/stop_signal.h"
#include "server/quick_tunnel.h"
#include "server/recent_downloads.h"
#include "server/session_lookup.h"
#include "auth/ratelimit.h"
#include "server/terminal_views.h"
#include "session_host/watcher_wakeup.h"

namespace quarlo {

class AttentionStore;
class LiveSessions;
class MirrorRegistry;
class PreviewState;
class WatchRegistry;

// A change to a session that clients following the session list care
// about: its name (nothing when only its seen state changed).
struct SessionMetaEvent {
  std::string session_id;
  std::optional<std::string> name;
  bool operator==(const SessionMetaEvent&) const = default;
};

// Room for this many session events per receiver before it loses the oldest.
inline constexpr std::size_t kSessionEventCapacity = 64;
// The same for device changes and attention changes.
inline constexpr std::size_t kDeviceChangeCapacity = 64;
inline constexpr std::size_t kAttentionChangeCapacity = 64;

// The settings the daemon reads once at start.
struct StartSettings {
  // QUARLO_PREVIEW_PORT: 0 to 65535 with an optional "+"; otherwise 0.
  std::uint16_t preview_port = 0;
  // True unless QUARLO_ALLOW_WRITE (trimmed) is exactly "0", "no", "off" or
  // "false"; then true only when QUARLO_ALLOW_WRITES (trimmed) is exactly
  // "1", "on", "yes" or "true" and no administrator locked allowWrite.
  bool allow_write = true;
};
StartSettings read_start_settings();

struct AppStateOptions {
  StartSettings settings;
  AuthClocks clocks;
  BlockingPool::Options pool;
  // The platform's keep-awake back end when not given.
  std::unique_ptr<KeepAwakeBackend> keep_awake_backend;
};

class AppState {
 public:
  AppState(std::string admin_token, DeviceTable devices, AppStateOptions options = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The daemon's monotonic clock (tests move it through the options).
  MonoTime now() const { return auth.bad_credentials.now(); }

  // The admin token taken at start, the device store, the two failure
  // limiters and the nonce cache.
  AuthState auth;
  // The clocks the options gave (empty members: the system's), for the
  // parts built after the state (the attention store).
  const AuthClocks clocks;
  SessionCountSnapshot session_count;
  // Raised by one by every change to a device record, so admin clients
  // notice device changes from the status alone.
  std::atomic<std::uint64_t> devices_rev{0};
  // Whether a quick tunnel to this daemon runs, kept for a while because
  // finding out scans every process.
  QuickTunnelCache quick_tunnel;
  const MonoTime started_at;
  // Session changes for whoever follows them; sending never waits.
  Broadcast<SessionMetaEvent> session_events{kSessionEventCapacity};
  // The id of every device whose record changed.
  Broadcast<std::string> device_changes{kDeviceChangeCapacity};
  // The id of every session whose attention state changed.
  Broadcast<std::string> attention_changes{kAttentionChangeCapacity};
  // Session sockets attached to a session, by connection number.
  TerminalViews terminal_views;
  // The attention store with its capture, size and activity hooks, set once
  // with the session services before the listener starts (none without
  // them). The live session table and its hubs share it.
  std::shared_ptr<AttentionStore> attention;
  // The session watchers, set with the session services; the live session
  // table keeps them in step with its hubs.
  std::shared_ptr<WatchRegistry> watches;
  // Session management, set once before the listener starts: the live
  // session table with its output hubs, and the sessions' device pins.
  // Without them no session can be opened (and none passes a pin check).
  std::shared_ptr<LiveSessions> live_sessions;
  std::shared_ptr<SessionDevicePins> device_pins;
  // Whether a session is alive and its folders, for the file routes; none
  // without session management (then every file route finds no session).
  std::shared_ptr<SessionLookup> session_lookup;
  // The mirror stream's channels by device, set once before the listener
  // starts (without it no socket can subscribe to a mirror).
  std::shared_ptr<MirrorRegistry> mirrors;
  // Counts the sessions that run now, for the admin status; set with the
  // session services (none without them).
  std::function<std::size_t()> count_sessions;
  // Set once when the daemon stops; background tasks wait on it.
  StopSignal shutdown;
  const std::uint16_t preview_port;
  // The port of the web preview's own listener: 0 until the preview starts
  // it.
  std::atomic<std::uint16_t> preview_listener_port{0};
  const bool allow_write;
  // The port the listener got; 0 until it is bound.
  std::atomic<std::uint16_t> listen_port{0};
  // Which chunk requests begin a download (audited once per download).
  RecentDownloads recent_downloads;
  // At most this many downloads read at once; the rest wait in the order
  // they asked. Closed when the daemon stops, so no one waits past it.
  static constexpr std::size_t kDownloadPermits = 8;
  FifoSemaphore download_permits{kDownloadPermits};
  // Change lists and diffs are built whole in memory and held until their
  // reply is sent, and a diff is as large as the files it compares: two at
  // a time keep a phone's browsing quick while eight diffs of large files at
  // once cannot hold more than two such replies. The rest wait their turn,
  // at most kGitListingWaiting of them for at most kGitListingPatience each;
  // beyond that they are told to slow down. Closed when the daemon stops.
  static constexpr std::size_t kGitListingPermits = 2;
  static constexpr std::size_t kGitListingWaiting = 16;
  static constexpr std::chrono::seconds kGitListingPatience{20};
  FifoSemaphore git_listing_permits{kGitListingPermits};
  // The one keep-awake state, shown by /keep-awake and /info and changed
  // by the keep-awake controller, which a settings change wakes.
  KeepAwake keep_awake;
  Wakeup keep_awake_wake;
  // The web preview's grants, bridges and ports, made on first use
  // (preview/preview_state.h). Its own tasks hold no reference to this
  // state, so it goes (stopping them) before the members above.
  std::shared_ptr<PreviewState> preview;
  std::once_flag preview_once;
  // Where handlers and other blocking work run. Declared last so that it
  // goes first: its jobs finish while everything they use still exists.
  BlockingPool blocking;
};

// The port of the daemon's own HTTP listener, where relayed requests are
// replayed: the bound port once there is one, else PORT (as the listener
// would read it), else 38787.
std::uint16_t own_api_port(const AppState& state);

}  // namespace quarlo
