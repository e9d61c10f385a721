// Everything the desktop's shell asks of the daemon host, the desktop's
// logs and reports, the service manager, remote access and the admin
// client, behind one interface: the setup sequence, the status poller and
// the shell's other parts call these members and nothing else of that
// work, so each can be replaced on its own and tests can record them.
//
// `desktop_services()` is the process-wide instance the program uses. Its
// members are called from the GTK main thread (setup, exit), from the
// runtime's blocking pool (admin calls, the crash-report sender) and from
// the setup's detached threads; an implementation must take that. Members
// never throw on an expected failure: they return it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "quarlo-desktop/src/lib/admin_types.h"

namespace quarlo::desktop {

// The outcome of starting the daemon inside the desktop.
struct DaemonStartOutcome {
  enum class Kind {
    kStarted,        // it runs in this process
    kDeferred,       // a daemon already answers on the port; nothing started
    kPolicyRefused,  // the signed administrator settings were refused
    kFailed,         // binding the listener failed
  };
  Kind kind = Kind::kFailed;
  std::string reason;  // kPolicyRefused: "malformed", "bad_signature" or "unknown_kid"
};

// The name callers written before the rename use.
using BundledStart = DaemonStartOutcome;

// The outcome as the lifecycle log writes it: the name, and for a refusal
// the reason in double quotes inside parentheses (`PolicyRefused("malformed")`).
std::string bundled_start_text(const DaemonStartOutcome& outcome);

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  // ---- the desktop's own logs and reports ----
  // One line to `lifecycle.log`; never fails.
  virtual void lifecycle_log(std::string_view line) = 0;
  // One line to `daemon.log`; never fails.
  virtual void append_daemon_log(std::string_view line) = 0;
  // The work of the crash hook, once per fatal failure, before the
  // previous hook runs: logs and queues the failure in flight
  // (std::current_exception()) when the log folder is known.
  virtual void report_panic(const std::optional<std::string>& log_dir) = 0;
  // Sends the crash reports queued in the log folder; blocking work.
  virtual void send_queued_crash_reports(const std::string& log_dir) = 0;

  // ---- the daemon inside the desktop ----
  // Blocks until the listener is bound or binding failed.
  virtual DaemonStartOutcome start_bundled() = 0;
  // Fires the in-process daemon's shutdown; false when none ran.
  virtual bool stop_bundled_server() = 0;
  virtual bool bundled_server_running() = 0;
  // Why the signed administrator settings were refused at the last start.
  virtual std::optional<std::string> policy_refusal_reason() = 0;

  // ---- the background service ----
  // Has the service manager load and start the installed service.
  virtual Status kickstart_service_unit() = 0;
  // Has the service manager stop it.
  virtual Status bootout_service_unit() = 0;
  // Has the service manager stop the installed service and start it again.
  virtual Status restart_service_unit() = 0;
  // Brings an installed service definition up to date; thread body.
  virtual void refresh_service_unit() = 0;
  // Puts the shipped command-line program on the PATH; thread body.
  virtual void install_bundled_cli(const std::string& shipped_path) = 0;
  // Whether the service manager runs the process (it is then left alone).
  virtual bool pid_in_launchctl_list(pid_t pid) = 0;
  // The installed service's name, or none; a failure when that cannot be
  // known.
  virtual Result<std::optional<std::string>> installed_service_label() = 0;
  // Whether this computer has a service manager the desktop can use.
  virtual Result<bool> service_manager_available() = 0;
  // Whether the desktop itself started the service in this run; only such
  // a service is stopped when the desktop quits.
  virtual bool service_started_by_desktop() = 0;

  // ---- remote access ----
  virtual void migrate_desktop_remote_setting() = 0;
  virtual bool remote_access_wanted() = 0;
  // A one-sentence failure when it cannot start.
  virtual Status start_remote_access() = 0;
  virtual void write_remote_status() = 0;
  // Keeps remote access in line with the settings; thread body.
  virtual void supervise_remote_access() = 0;
  // Ends the running relay; true when one was running.
  virtual bool stop_remote_access() = 0;
  // Whether a relay runs now.
  virtual Result<bool> remote_access_running() = 0;
  // Whether the relay hub refused this computer's link and no relay runs.
  virtual Result<bool> remote_access_dropped() = 0;
  // Forgets the last failed tunnel claim, so the next start claims at once.
  virtual void clear_failed_claim_time() = 0;
  // `cloudflared.log` in the logs folder.
  virtual std::string cloudflared_log_path() = 0;
  // Forgets the status `write_remote_status` last wrote, so that its next
  // call writes the file whatever it wrote before.
  virtual void clear_last_remote_status() = 0;

  // ---- sessions ----
  // Opens the session in a terminal window: "opened", "focused" or
  // "alreadyOpen", or a one-sentence failure.
  virtual Result<std::string> open_session_terminal(std::string_view id, const std::optional<std::string>& name,
                                                    bool force) = 0;

  // ---- the admin client (blocking: call them off the event loops) ----
  // GET /admin/status, 1.8 s.
  virtual Result<AdminStatus, AdminCallError> fetch_admin_status() = 0;
  // GET /admin{path} with the time limit; the reply's JSON body.
  virtual Result<json::Json, AdminCallError> desktop_admin_get(std::string_view path,
                                                               std::chrono::milliseconds timeout) = 0;
  // POST, PUT, PATCH or DELETE of /admin{path}, the body as JSON when given;
  // 4 s.
  virtual Result<json::Json, AdminCallError> desktop_admin_send(std::string_view method, std::string_view path,
                                                                const std::optional<json::Json>& body) = 0;
  // The port the daemon's admin routes listen on, which the admin client
  // talks to; never fails.
  virtual std::uint16_t daemon_port() = 0;
};

// The services the program runs with; the built-in ones until replaced.
DesktopServices& desktop_services();

// Replaces the process-wide services, before the setup sequence runs.
void set_desktop_services(std::unique_ptr<DesktopServices> services);

// The built-in services of this system.
std::unique_ptr<DesktopServices> make_builtin_services();

}  // namespace quarlo::desktop
