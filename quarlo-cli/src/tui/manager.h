// The full-screen manager of this computer: phones, sessions and the
// computer's actions on one terminal screen. This is its spine: the start
// (first snapshot, then the screen), the loop (draw, wait for a key, carry
// out what it asked for, refresh), the data snapshot read from the daemon
// and local files, and the child runs of this program whose output it
// shows.
//
// One thread owns the App, the screen and the loop state. Snapshot fetches
// and actions run one at a time inside the loop on the synchronous admin
// client (5 s an exchange, 2 s for the health probe): nothing is drawn and
// no key is read meanwhile. A child run adds its own three threads, which
// only send on the run's channel; each pass takes what they sent without
// waiting. The wait for a key is bounded (80 ms while a run's output shows,
// else 250 ms), so the loop passes at least four times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/child_run.h"
#include "client/admin_client.h"
#include "foundation/reach.h"
#include "lib/clock.h"
#include "tui/app.h"
#include "tui/term/terminal.h"

namespace quarlo::cli {

struct ManagerOptions {
  tui::TerminalFds fds;   // standard input and output
  MonotonicClock clock;   // the steady clock when empty
  ChildRunOptions child;  // how child runs start (this program by default)
};

// Until the user quits, or at once when the screen cannot be opened (after
// its message on standard error). Either way the command ends with status 0.
void run_manager(std::uint16_t port, ManagerOptions options = {});

namespace tui {

inline constexpr std::chrono::milliseconds kLiveLogWait{80};
inline constexpr std::chrono::milliseconds kIdleWait{250};
inline constexpr std::chrono::seconds kRefreshEvery{2};
inline constexpr std::chrono::seconds kStatusLife{5};

// Everything the manager shows from outside it. Never fails: a failure
// leaves its field empty or absent. With the daemon down only the health
// probe is sent. A port held by another user's program gets no request at
// all, so the admin token never reaches it: the snapshot then says not
// running, with the reason as the devices' error.
ManagerSnapshot fetch_snapshot(CliAdminClient& client);

// GET of an admin path when the daemon runs; nothing without a request when
// it does not, and nothing on any failure.
std::optional<nlohmann::json> admin_get_when_up(CliAdminClient& client, bool running,
                                                std::string_view path);

// The detail of the header's reach line while remote access is switched on.
std::optional<std::string> reach_detail(bool remote_on, bool signed_in,
                                        const std::optional<RemoteStatusReport>& report);

// Waits at most `timeout` for a key press or a resize; nothing when none
// came or the wait failed.
std::optional<TerminalEvent> poll_terminal_event(Terminal& terminal,
                                                 std::chrono::milliseconds timeout);

// The `logs` or `audit show` run a viewer stands for, with its title.
action::RunChild viewer_run(const ViewerSpec& shown);

// What one pass reaches outside the App through; run_manager fills it with
// the terminal, the daemon and the clock, tests with fakes.
struct ManagerHooks {
  // Draws the whole screen; only changed cells reach the terminal, and
  // errors are left for the next pass.
  std::function<void(const App&, MonoTime)> draw;
  std::function<std::optional<TerminalEvent>(std::chrono::milliseconds)> wait;
  std::function<ManagerSnapshot()> fetch;
  // Every action but Quit, RunChild, StopChild and OpenViewer.
  std::function<void(App&, const ManagerAction&, MonoTime)> run_action;
  MonotonicClock clock;
  ChildRunOptions child;
};

// The loop state beside the App: the child run shown, the pending action,
// when the snapshot was installed and how long the next wait is.
class ManagerLoop {
 public:
  // `app` holds the first snapshot; it counts as installed now.
  ManagerLoop(App app, ManagerHooks hooks);
  ~ManagerLoop();  // a child still running is killed
  ManagerLoop(const ManagerLoop&) = delete;
  ManagerLoop& operator=(const ManagerLoop&) = delete;

  // One pass: child output, draw, wait, key, the pending action, the timed
  // refresh, the status's expiry. False once the user quit (a child run
  // stopped); the caller then gives the terminal back.
  bool pass();
  // Sets the pending action, as a key does; the next pass carries it out.
  void request(ManagerAction action) { pending_ = std::move(action); }

  App& app() { return app_; }
  const ChildRun* child() const { return child_.get(); }
  std::chrono::milliseconds poll_timeout() const { return poll_timeout_; }

 private:
  MonoTime now() const { return hooks_.clock(); }
  void take_child_messages();
  // False for Quit.
  bool carry_out(ManagerAction action);
  void start_run(std::string title, const std::vector<std::string>& args,
                 std::optional<ViewerSpec> viewer);
  void stop_child();
  void refresh();

  App app_;
  ManagerHooks hooks_;
  std::unique_ptr<ChildRun> child_;
  std::optional<ManagerAction> pending_;
  MonoTime last_refresh_;
  std::chrono::milliseconds poll_timeout_ = kIdleWait;
};

}  // namespace tui
}  // namespace quarlo::cli
