// Starting and ending session hosts. The daemon never owns a host: it starts
// one as a new process session of its own, waits until it answers on its
// socket, and only reaps it when it exits, so hosts outlive the daemon. It
// ends a session by asking its host and waiting for the confirmation. Also
// the start-up sweep of sessions left refusing every device, the watch child
// of the attention watcher, and the in-memory registry of sessions that
// refuse every device (`PinRefusals`). Every step goes to the host event log.
//
// Everything here blocks (up to about 5 s for a launch, 6 s per frame for a
// kill): callers on the event loop use the blocking pool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fd.h"
#include "lib/result.h"
#include "session_host/engine_error.h"

namespace quarlo {

class SizePins;

struct SpawnRequest {
  std::string id;
  // The folder the program starts in and the shell command line it runs,
  // both passed on unchanged.
  std::string cwd;
  std::string command;
  std::optional<std::string> agent;
  // When present (even empty) the host starts refusing every device.
  std::optional<std::vector<std::string>> devices;
};

// A new host has this long to answer on its socket. It says when it
// listens through a pipe (its number in kHostReadyFdVariable), so the
// launcher waits for that instead of polling the socket.
inline constexpr std::chrono::seconds kLaunchDeadline{5};
// How often the socket is tried once the pipe has spoken but the host does
// not answer yet (or has gone, and its exit is awaited).
inline constexpr std::chrono::milliseconds kLaunchRetryEvery{10};
// What a kill asks of the host, and how long each frame of its answer may take.
inline constexpr std::uint32_t kKillGraceMs = 3000;
inline constexpr std::chrono::seconds kKillReadTimeout{6};

// The host's arguments after the program: session-host, the id, --cwd,
// --command, then --agent and --devices (compact JSON) with --deny 1 when
// given.
std::vector<std::string> session_host_args(const SpawnRequest& request);

// "exit status: 3", or "signal: 9 (SIGKILL)" with " (core dumped)" when a
// core was written: a waitpid status as people read it.
std::string exit_status_text(int wait_status);

// Starts a host and returns once it answers (or has already exited with
// status 0). Refuses an unsafe id or agent, a missing host program and a
// live session with the same id.
Result<void, SessionEngineError> launch_session_host(const SpawnRequest& request);

// Ends the session and waits for the host's confirmation. Success means the
// session is gone: confirmed, or no longer answering as alive.
Result<void, SessionEngineError> kill_session(SizePins& pins, std::string_view id);

// Ends the live sessions whose metadata still refuses every device (a device
// pin that failed before the daemon stopped). Ends nothing when any host did
// not answer the listing. The ids it ended.
std::vector<std::string> sweep_denied_sessions(SizePins& pins);

// The `session-host-watch` child through which the attention watcher follows
// a session; the caller reads its output, ends and reaps it.
struct WatcherProcess {
  pid_t pid = -1;
  // The daemon's end of the socket that is the child's standard input and
  // output: its lines are read here, and closing it ends the child.
  UniqueFd io;
};
Result<WatcherProcess, SessionEngineError> spawn_session_watcher(std::string_view id);

// ---- PinRefusals: sessions that refuse every device ----
//
// An id has an entry while starts with a device list are in progress for it,
// or after its pin failed and the session could not be ended. Memory only: a
// daemon restart forgets it, and the start-up sweep ends what was left.

bool session_refuses_all_devices(std::string_view id);
// Clears the id's failure mark and drops the entry when nothing else holds it.
void clear_pin_refusal(std::string_view id);
// A start with a device list begins / has finished.
void begin_pinned_start(std::string_view id);
void end_pinned_start(std::string_view id);
// The pin failed and the session could not be ended.
void mark_pin_failed(std::string_view id);

}  // namespace quarlo
