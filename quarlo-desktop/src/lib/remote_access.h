// Remote access while the daemon runs inside the desktop. The daemon's own
// supervisor does not run there, so the desktop runs the core's supervisor
// itself, on an event loop and blocking pool of its own (the in-process
// daemon may be stopped and rebuilt under it). Its target follows the
// desktop's switch, then the link, the stored tunnel, else a claim; it
// keeps `remote-status.json` up to date.
//
// Process-wide: one supervisor at most, and the tunnel the hub refused for
// good, which stays refused for the life of the process. Starts, stops and
// refreshes block: call them from plain threads, never from an event loop.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "quarlo-desktop/src/lib/desktop_context.h"

namespace quarlo::desktop {

class DesktopServices;

inline constexpr std::string_view kRemoteNotLinkedText =
    "Remote access goes through Quarlo. Sign in and link this computer to use it — until then, phones "
    "connect on the same network.";
inline constexpr std::string_view kRemoteClaimFailedText =
    "Remote access could not be set up just now. Phones can still connect on the same network.";
inline constexpr std::string_view kRemoteLinkInvalidText =
    "This computer's cloud link is no longer valid — link it again.";
inline constexpr std::string_view kRemoteTooOldText =
    "This version of Quarlo is too old for remote access. Update it, then try again.";
inline constexpr std::string_view kRemotePausedText = "Remote access is paused for this account.";

// The boolean "remote" of the config.json at `path`; nothing when the file
// cannot be read, is not one JSON object, or holds no boolean there.
std::optional<bool> read_remote_switch(const std::string& path);

// Moves the older marker's value into config.json once, then writes the
// migration mark. True when the switch lives in config.json (now or
// before); false when a step failed, to be tried again.
bool migrate_desktop_remote_setting(const std::string& data_dir);
// The switch once migrated (a damaged or missing file counts as off);
// before that, whether the older marker exists.
bool remote_access_wanted(const std::string& data_dir);

// `cloudflared.log` in the logs folder, where the daemon's log route reads it.
std::string cloudflared_log_path();

// Relayed frames must be end-to-end encrypted in this process.
void force_refuse_relay_plaintext();

// Checks the link, claims a tunnel when none is stored, refuses a tunnel
// the hub refused for good, then starts the supervisor (or has the running
// one act now). Without an in-process daemon only the link is checked.
// The failure is one sentence for the user.
Status start_remote_access(const DesktopContext& context);
// Stops the supervisor and waits for it (its last report is "off");
// true when a relay was running.
bool stop_remote_access();
// Stop, then start again when wanted and linked; one at a time. A relay
// that ran leaves `cloudflared.log` empty.
void refresh_remote_access(const DesktopContext& context);
// Whether a relay task runs in this process.
bool remote_access_running();
// Whether the hub refused this computer's link and no relay runs.
bool remote_access_dropped();
// Has the supervisor bring `remote-status.json` up to date now (started
// when none runs); nothing without an in-process daemon.
void write_remote_status(const DesktopContext& context);

// The watcher: every cycle mirrors the switch into the older marker,
// starts or stops remote access when the switch changed, and starts it
// while wanted and not running; every fourth cycle it restarts an
// in-process daemon whose server was lost.
class RemoteWatcher {
 public:
#ifdef QUARLO_TEST_HOOKS
  // Every watcher's run() returns at its next wait (at once when set
  // before it starts), for tests that run the built-in services' thread
  // bodies in line.
  static void stop_all(bool stopped);
#endif
  RemoteWatcher(DesktopServices& services, DesktopContext context);
  void cycle();
  // Every 5 s until stop(); thread body.
  void run();
  void stop();

 private:
  DesktopServices& services_;
  const DesktopContext context_;
  std::optional<bool> last_wanted_;
  unsigned cycles_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace quarlo::desktop
