// The daemon's side of the session hosts. Every session lives in its own
// `quarlo session-host` process that serves a socket in a run directory; the
// daemon owns none of them and finds them again by scanning those folders.
// Everything here asks the hosts at the moment it is called: there is no
// session table to go stale.
//
// Every call blocks (each host round trip up to the 3 s limits of the host
// client): run them on threads or on the blocking pool (from a coroutine,
// `co_await run_blocking(pool, ...)`, asio_blocking.h), never on the event
// loop. Connections are short-lived and closed (with a Bye when they were
// used successfully) before a call returns; only the size pins keep one open
// (size_pins.h).
//
// Also here: which program runs as session host and attach client, and the
// attach command lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/result.h"
#include "session_host/protocol.h"
#include "foundation/run_dir.h"
#include "session_host/engine_error.h"
#include "session_host/client.h"

namespace quarlo {

// ---- the program and the attach commands ---------------------------------------

// Set by the `quarlo` program's entry point before anything else; the desktop
// program links the same library and never sets it.
void set_running_as_cli();
bool running_as_cli();

// Whether a session host can be started at all: QUARLO_SESSION_HOST_BIN (when
// set and not empty) must name an existing regular file; otherwise only the
// command-line program can host sessions, with its own executable.
bool session_host_available();

// The program to start as session host or attach client: QUARLO_SESSION_HOST_BIN
// unchanged, else this process's own executable, else the bare name `quarlo`
// (found on the PATH when started). An executable that was replaced while we
// run (an update) is named by its path again when a new file is there, else by
// the bare name.
std::string session_host_program();

// This process's executable as the system reports it, with the " (deleted)"
// mark of a replaced file resolved as session_host_program explains; nothing
// when neither the path nor a program on the PATH can be had. Split out for
// tests: `reported` is the link's text.
std::optional<std::string> own_executable();
std::optional<std::string> resolve_own_executable(std::optional<std::string> reported,
                                                  const std::string& path_var);

// A program run with the caller's own environment and standard streams.
struct ProcessCommand {
  std::vector<std::string> argv;  // program first
};

// A program started in a fresh pseudo-terminal: it sees exactly `env` and
// nothing inherited; without `cwd` it starts in the daemon's folder.
struct PtyCommand {
  std::vector<std::string> argv;  // program first
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
};

// `<program> native-attach <id>`: attaches the user's own terminal.
[[nodiscard]] Result<ProcessCommand, SessionEngineError> native_attach_command(
    std::string_view session_id);

// `<program> native-attach --embedded -- <id>` with the session environment and
// TERM=xterm-256color: what an output hub runs in its pseudo-terminal.
[[nodiscard]] Result<PtyCommand, SessionEngineError> embedded_attach_command(
    std::string_view session_id);

// ---- discovery ------------------------------------------------------------------

// One live session as the listing found it; the optional texts are the host
// meta values of the same names when they are JSON strings.
struct NativeSession {
  std::string id;
  std::optional<std::string> agent;
  std::optional<std::string> root;
  std::optional<std::string> name;
  bool restored = false;  // meta `restored` is exactly true
  bool operator==(const NativeSession&) const = default;
};

struct NativeSessionList {
  std::vector<NativeSession> sessions;  // ascending byte order of id
  std::size_t unreachable = 0;          // hosts that exist but did not answer
};

// Probes every host socket of every run directory (at most 32 probes at a
// time in the whole process) and reaps the stale ones. Nothing without HOME or
// when the socket folder of a private run directory cannot be listed.
std::optional<NativeSessionList> list_native_sessions();
// The sessions of list_native_sessions, or none.
std::vector<NativeSession> list_native_sessions_or_empty();
// The ids of all live sessions; nothing when the picture is incomplete (no
// listing, or a host that did not answer).
std::optional<std::vector<std::string>> live_session_ids();
// The agent of a listed session.
std::optional<std::string> live_session_agent(std::string_view session_id);

// The folder named in run.json, then the run-directory candidates, each path
// once (compared component by component).
std::vector<std::string> run_dirs_to_scan(const RunDirEnv& env);

// Says the daemon's Hello on the socket and keeps the Welcome (closing with a
// Bye).
Result<protocol::Welcome, HostConnectError> probe_host(const std::string& socket_path);

// Deletes a socket that refuses connections while no host holds its lock
// (logging `host_lost`); true when nothing is left at the path afterwards.
bool reap_stale_socket(const std::string& socket_path);

// Registers the socket folders of the private run directories with the
// process-wide run-directory watcher.
void watch_run_dirs();

// Walks a folder: the names of its entries other than "." and "..", passing
// over entries that cannot be read. Descriptors are close-on-exec.
class DirListing {
 public:
  static std::optional<DirListing> open(const std::string& path);
  DirListing(DirListing&& o) noexcept;
  DirListing& operator=(DirListing&&) = delete;
  ~DirListing();

 private:
  explicit DirListing(void* dir) : dir_(dir) {}
  void* dir_;  // DIR*
  friend std::optional<std::string> next_dir_entry(DirListing& listing);
};
// The next entry's name, or nothing at the end of the listing.
std::optional<std::string> next_dir_entry(DirListing& listing);

// ---- questions and requests about one session -------------------------------------

// Alive unless its program has ended; a stale socket is reaped and gives
// false.
[[nodiscard]] Result<bool, SessionEngineError> session_alive(std::string_view session_id);

// The host's Welcome to the daemon's Hello; nothing on any failure.
std::optional<protocol::Welcome> fetch_welcome(std::string_view session_id);
std::optional<std::uint32_t> session_child_pid(std::string_view session_id);
std::optional<protocol::Size> session_size(std::string_view session_id);
std::optional<std::string> session_root(std::string_view session_id);
// Meta `roots` (its strings), else the one `root`, else nothing.
std::optional<std::vector<std::string>> session_roots(std::string_view session_id);
// The same from one Welcome, only while the session's program has not
// exited: what session_alive and session_roots answer together.
std::optional<std::vector<std::string>> live_session_roots(std::string_view session_id);

// Nothing: every device is admitted; a list (maybe empty): exactly those.
using DevicePin = std::optional<std::vector<std::string>>;
[[nodiscard]] Result<DevicePin, SessionEngineError> session_device_pin(
    std::string_view session_id);

// session_device_pin and live_session_roots from one Welcome: the pin (or
// the error session_device_pin gives), and the folders while the program
// has not exited.
struct PinnedRoots {
  Result<DevicePin, SessionEngineError> pin;
  std::optional<std::vector<std::string>> live_roots;
};
PinnedRoots session_pin_and_live_roots(std::string_view session_id);

// One change of host meta.
struct MetaUpdate {
  struct Root {
    std::string root;
  };
  struct Roots {
    std::vector<std::string> roots;
  };
  struct Devices {
    std::vector<std::string> devices;
  };
  struct Name {
    std::string name;
  };
  struct Restored {};
  struct DevicesDeny {
    bool deny = false;  // false sends null, which removes the key
  };
  std::variant<Root, Roots, Devices, Name, Restored, DevicesDeny> change;

  // The meta key and the JSON value sent for it.
  std::string key() const;
  json::Json value() const;
};

[[nodiscard]] Result<void, SessionEngineError> set_session_meta(std::string_view session_id,
                                                                const MetaUpdate& update);

// The text of the host's visible screen.
[[nodiscard]] Result<std::string, SessionEngineError> capture_session_text(
    std::string_view session_id);

enum class BracketedPaste { kOn, kOff, kNotReported };
struct ForegroundJob {
  std::uint32_t pgid = 0;  // 0 when the host named none
  BracketedPaste paste = BracketedPaste::kNotReported;
};
// Nothing when the host cannot be asked or its program has ended.
std::optional<ForegroundJob> session_foreground(std::string_view session_id);

struct InputActivity {
  bool found = false;
  std::uint64_t latest_ms = 0;  // Unix milliseconds
  bool operator==(const InputActivity&) const = default;
};
// The latest input typed at a desktop or terminal client of the session.
InputActivity local_client_activity(std::string_view session_id);
// The latest input of any client other than this process and `excluded`.
InputActivity latest_other_input(std::string_view session_id,
                                 std::optional<pid_t> excluded = std::nullopt);
// Whether the process `pid` is among the session's clients; nothing when
// the host cannot be asked.
std::optional<bool> session_has_client(std::string_view session_id, pid_t pid);

// Why a host's client list could not be had.
struct ClientListError {
  enum class Kind {
    kConnect,       // no connection (open_daemon_connection's failure)
    kRequest,       // the request failed or was refused (host_request's text)
    kInvalidReply,  // the reply is not a list of client entries
  };
  Kind kind = Kind::kConnect;
  std::string text;
};
// The host's list of its clients, asked with the daemon's Hello on the
// calling thread (bounded by the host client's 3 s limits).
[[nodiscard]] Result<std::vector<protocol::ClientEntry>, ClientListError> client_list(
    std::string_view session_id);

// ---- plumbing ----------------------------------------------------------------------

// host_request (the request and its reply) is the host client's, client.h.

// The device pin cache: the cached device check fills and reads it; changing a
// session's devices and ending a session forget its entry.
struct CachedPin {
  // Nothing: never read; else the pin as session_device_pin gave it.
  std::optional<DevicePin> pin;
  std::chrono::steady_clock::time_point fetched_at{};
  std::optional<std::chrono::steady_clock::time_point> failing_since;
  std::uint32_t failures = 0;
};

struct DevicePinCache {
  std::mutex mu;
  std::map<std::string, CachedPin> entries;
};

// The process-wide cache, created on first use.
DevicePinCache& device_pin_cache();
void forget_cached_pin(std::string_view session_id);

}  // namespace quarlo
