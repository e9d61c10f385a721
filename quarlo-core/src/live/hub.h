// The output hub of a session: the daemon's live view of one session for
// its remote viewers. The hub runs the embedded attach client in a
// pseudo-terminal of its own, so it sees the session's output as a terminal
// would while the session host keeps owning the session. Its pump thread
// feeds the output into a bounded backlog (for viewers that come later),
// into attention detection and onto every viewer's bounded queue; its
// "size-yield" thread keeps the session's size pin only while a viewer sizes
// the session and nobody types at the computer itself.
//
// Every queue is bounded: a viewer that lets kViewerQueueCapacity messages
// pile up is given up, never allowed to slow the others or grow the daemon.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "attention/attention.h"
#include "attention/watch_registry.h"
#include "lib/bounded_queue.h"
#include "lib/fd.h"
#include "lib/result.h"
#include "session_host/protocol.h"
#include "session_host/engine_error.h"
#include "session_host/emu/mode_tracker.h"
#include "live/session_socket_messages.h"

namespace quarlo {

inline constexpr std::size_t kViewerQueueCapacity = 256;
inline constexpr std::size_t kBacklogLimit = 65536;
inline constexpr std::size_t kPumpReadSize = 8192;
// Sizes a viewer may ask for, in columns and in rows.
inline constexpr std::uint16_t kMinViewerSize = 2;
inline constexpr std::uint16_t kMaxViewerSize = 1000;

using ViewerQueue = BoundedQueue<ServerMessage>;
using TermSize = protocol::Size;

bool is_viewer_size(TermSize size);

// A program with its whole environment and an optional folder, to run in a
// pseudo-terminal.
struct HubCommand {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
};

// What the hub needs of session management. The daemon's implementation
// goes to the session hosts; every call may block on a host (3 s bounds).
class HubSessionOps {
 public:
  virtual ~HubSessionOps() = default;
  virtual Result<HubCommand, SessionEngineError> embedded_attach_command(std::string_view id) = 0;
  virtual Result<bool, SessionEngineError> session_alive(std::string_view id) = 0;
  // (found, latest input in Unix milliseconds) of the session's clients other
  // than the daemon's own connections and `excluded`.
  virtual std::pair<bool, std::uint64_t> latest_other_input(std::string_view id,
                                                            std::optional<pid_t> excluded) = 0;
  virtual std::optional<std::string> live_session_agent(std::string_view id) = 0;
  virtual std::optional<TermSize> session_size(std::string_view id) = 0;
  virtual std::optional<protocol::Welcome> fetch_welcome(std::string_view id) = 0;
  // The session's size pin (reports nothing: a pin that could not be taken
  // is asked for again at the next release and pin).
  virtual void pin_session_size(std::string_view id) = 0;
  virtual void resize_pinned_session(std::string_view id, std::uint16_t cols,
                                     std::uint16_t rows) = 0;
  virtual void release_size_pin(std::string_view id) = 0;
};

// ---- the hub ----

struct HubPty {
  std::mutex mu;
  UniqueFd master;  // resized here
  UniqueFd writer;  // typed input goes here
  pid_t child = -1;
  // A write went out only in part and its rest is still to come: no other
  // input goes in meanwhile, so two viewers' input never interleaves.
  bool rest_pending = false;
  std::condition_variable rest_written;
};

struct HubViewer {
  ViewerQueue::Sender queue;
  std::uint64_t last_activity = 0;
  std::optional<TermSize> size;
  // An interactive sizer: attached with a size it may apply, or typed.
  bool active = false;
};

struct HubViewers {
  std::mutex mu;
  std::map<std::uint64_t, HubViewer> map;
};

// The most recent output bytes. The ring's storage is allocated once; bytes
// pushed out of it go through the mode tracker, so a late viewer can be given
// the modes that the dropped output set.
class OutputBacklog {
 public:
  std::mutex mu;
  OutputBacklog();
  void append(std::string_view chunk);  // caller holds mu
  std::string to_vec() const;           // caller holds mu; oldest byte first
  std::size_t size() const { return len_; }
  bool truncated() const { return truncated_; }
  const TerminalModeTracker& modes() const { return modes_; }

 private:
  std::vector<char> ring_;
  std::size_t head_ = 0;  // oldest byte
  std::size_t len_ = 0;
  TerminalModeTracker modes_;
  bool truncated_ = false;
};

// A copy of the kept output, oldest byte first; the caller holds the lock.
inline std::string backlog_to_vec(const OutputBacklog& backlog) { return backlog.to_vec(); }

struct HubSizeState {
  std::mutex mu;  // also the lock of the hub's wake-up signal
  std::uint64_t since = 0;
  std::optional<TermSize> applied;
  bool pinned = false;
  bool require_active = false;
  // Set at the daemon's shutdown: the hub takes no pin any more.
  bool closed = false;
};

class SessionHub {
 public:
  std::string id;
  std::shared_ptr<HubSessionOps> ops;
  std::shared_ptr<AttentionStore> attention;
  std::shared_ptr<HubPty> pty;
  std::shared_ptr<HubViewers> viewers = std::make_shared<HubViewers>();
  std::shared_ptr<OutputBacklog> backlog = std::make_shared<OutputBacklog>();
  std::shared_ptr<HubSizeState> size = std::make_shared<HubSizeState>();
  std::shared_ptr<std::condition_variable> wake = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> next_viewer{1};
  std::atomic<std::uint64_t> activity{1};
  std::mutex announced_mu;
  std::optional<TermSize> last_announced;
  std::atomic<std::uint64_t> last_viewer_activity{0};  // Unix milliseconds

  bool has_ended() const { return ended->load(); }
};
using HubPtr = std::shared_ptr<SessionHub>;

// ---- the live session table ----

struct HubOpenError {
  enum class Kind { kUnsafeId, kUnavailable, kPty, kSpawn };
  Kind kind;
  std::string detail;  // the id, or the failure's text
  // "unsafe session id: <id>", the engine's unavailable text,
  // "could not open a pty: <why>", "could not open the session: <why>".
  std::string text() const;
};

// One hub per session id, for as long as its output runs.
class LiveSessions {
 public:
  LiveSessions(std::shared_ptr<HubSessionOps> ops, std::shared_ptr<AttentionStore> attention,
               WatchRegistry& watches);

  // The running hub of the session, or a new one started with the initial
  // size (80x24 when none or not a viewer size). Blocking: it starts a
  // process and asks the session host.
  Result<HubPtr, HubOpenError> open_session_hub(std::string_view id,
                                                std::optional<TermSize> initial_size);
  // The running hub; an ended one is dropped from the table.
  HubPtr lookup_session_entry(std::string_view id);
  void remove_session_entry(std::string_view id);

  // The session watchers, kept in step with the hubs under the table's lock
  // and then the registry's (attention/watch_registry.h). A session with a
  // running hub is never watched: its hub feeds its attention.
  using WatchStarts = std::vector<std::pair<std::string, std::string>>;  // (id, agent)
  // A session just created: drops finished handles; the session to start a
  // watcher for, unless a hub or a running watcher has it already.
  WatchStarts claim_new_watch(std::string_view id, std::string_view agent);
  // One pass of the watcher scan over the listed sessions that run an agent:
  // drops ended hubs; drops handles of sessions not listed for more than 4
  // whole seconds (only when the listing is `complete`) and finished ones;
  // the candidates to start a watcher for.
  WatchStarts choose_watchers(const WatchStarts& candidates, bool complete, MonoTime now);
  // Takes a newly started watcher into the registry; false (and the handle
  // is stopped) when a running hub or a running watcher has the session.
  bool adopt_watcher(const std::string& id, WatchHandlePtr handle);
  void unwatch(std::string_view id);
  AttentionStore& attention() { return *attention_; }
  WatchRegistry& watch_registry() { return watches_; }
  // Every hub in the table, copied under its lock.
  std::vector<HubPtr> hubs();

 private:
  std::shared_ptr<HubSessionOps> ops_;
  // Shared with every hub: a pump thread may outlive the table.
  std::shared_ptr<AttentionStore> attention_;
  WatchRegistry& watches_;
  std::mutex mu_;
  std::map<std::string, HubPtr, std::less<>> table_;
};

// Waits until every hub's threads have ended: the output thread (which
// records its session's end) and the size-yield thread (which asks the
// host); false when `limit` passed first.
bool wait_for_hub_pumps(std::chrono::milliseconds limit);

// The hub's program (its attach client), as the hub knows it.
pid_t hub_child(SessionHub& hub);

// Kills the process group of every running hub's program in `live` (the
// session hosts are other processes and stay), then waits as
// wait_for_hub_pumps does; false when the threads had not ended in `limit`.
bool end_live_hubs(LiveSessions& live, std::chrono::milliseconds limit);

// ---- viewers ----

std::uint64_t hub_take_viewer_number(SessionHub& hub);
// A viewer's first step, without a host round trip: with `replay`, the
// backlog's replay goes onto the queue first; the viewer then gets every
// output chunk after it, none twice and none missed (the pump appends and
// offers under the backlog's lock).
void hub_join_viewer(SessionHub& hub, std::uint64_t viewer, ViewerQueue::Sender queue,
                     std::optional<TermSize> requested, bool replay);
// The second step: the session takes the viewer's size if it may.
void hub_size_for_viewer(SessionHub& hub, std::uint64_t viewer);
// Both steps, without a replay.
void hub_add_viewer(SessionHub& hub, std::uint64_t viewer, ViewerQueue::Sender queue,
                    std::optional<TermSize> requested);
void hub_remove_viewer(SessionHub& hub, std::uint64_t viewer);
// Typed input that is not a terminal reply: the viewer becomes active and recent.
void hub_note_input(SessionHub& hub, std::uint64_t viewer);
// The same marking, for the event loop: true when the session's size then
// needs no step (which could ask the host); false when one is due or the
// size state is busy, and hub_note_input is to follow off the event loop.
bool hub_note_input_settled(SessionHub& hub, std::uint64_t viewer);
void hub_viewer_resize(SessionHub& hub, std::uint64_t viewer, std::uint16_t cols,
                       std::uint16_t rows);
std::size_t hub_subscriber_count(SessionHub& hub);

// ---- input and output ----

// Writes all the bytes into the hub's pseudo-terminal; the error is the
// system's text.
Status hub_write_input(SessionHub& hub, std::string_view bytes);
// Writes, without waiting, what fits into the hub's pseudo-terminal at once;
// the bytes written (none on a failure). When that is not all of them, the
// rest must follow with hub_write_input_rest, and no other input goes in
// until it has. Nothing, and nothing written, while another thread writes:
// then hub_write_input writes them all in turn.
std::optional<std::size_t> hub_try_write_input(SessionHub& hub, std::string_view bytes);
Status hub_write_input_rest(SessionHub& hub, std::string_view rest);

// Output bytes to text for viewers: a character cut at the end of a chunk
// waits in `carry` for the next chunk; invalid bytes are dropped.
std::string take_output_text(std::string& carry, std::string_view chunk);

// ---- sizing ----

// The daemon's shutdown: under the hub's own lock, gives a held size pin
// back, forgets the pinned size, closes the hub to new pins and wakes its
// waiters.
void close_hub_size_pin(SessionHub& hub);
// close_hub_size_pin for every hub; the table's lock is let go before the
// first hub's is taken.
void close_all_hub_size_pins(LiveSessions& live);

// Decides the size and applies it; the new size when it changed.
std::optional<TermSize> apply_hub_size(SessionHub& hub);
// A `size` message to every viewer when it changed, else to `target` alone.
void announce_hub_size(SessionHub& hub, TermSize size, std::optional<std::uint64_t> target);
// Waits (briefly) for the host to take `applied`, then announces the host's size.
void announce_host_size(SessionHub& hub, std::optional<std::uint64_t> target,
                        std::optional<TermSize> applied);

// ---- the web preview's look at a session ----

// What the port listing of the web preview learns of a session: its folders
// followed by the canonical form of each that resolves, the process it
// started, and the port numbers its output and screen mention.
struct SessionPortScan {
  std::vector<std::string> folders;
  std::optional<std::uint32_t> child_pid;
  std::set<std::uint16_t> printed;
};

// The session facts the scan asks of session management (which stands above
// this module); every call may block on the session host.
struct SessionScanSources {
  std::function<Result<bool, SessionEngineError>(std::string_view)> alive;
  std::function<std::optional<std::vector<std::string>>(std::string_view)> roots;
  std::function<std::optional<std::uint32_t>(std::string_view)> child_pid;
  std::function<Result<std::string, SessionEngineError>(std::string_view)> screen_text;
};

// Nothing unless the session runs. The text scanned is the hub's recent
// output (copied under its lock only), then a line feed and the screen.
// Blocking.
std::optional<SessionPortScan> scan_session_ports(std::string_view id, const HubPtr& hub,
                                                  const SessionScanSources& sources);
// The ports a text mentions: after a URL's host, "localhost", a 127.x
// address, 0.0.0.0 or [::]/[::1] and a colon, or after the word "port"
// and separators; two to five digits, 1 to 65535. Escape sequences are
// removed first.
std::set<std::uint16_t> printed_ports(std::string_view text);

}  // namespace quarlo
