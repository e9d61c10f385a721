// The session host process: one terminal session, its pseudo-terminal and
// child, the emulator, and the clients on its Unix socket.
//
// Threads: the first thread runs the accept loop; pty_reader (program
// output), pty_writer (program input), child_waiter and flusher; per client
// one reader and one writer; a short-lived wheel-flush thread per client
// while typed input is held back; one waiter per kill request. All are
// detached.
//
// Locking: `HostState::mu` (the inner lock) guards `HostState::in`. A
// client's small locks and the master side's lock are taken only inside the
// inner lock or alone, never the other way round. Every thread except the
// pty_reader announces itself in `lock_wanted` while it waits for the inner
// lock, and the pty_reader gives way for at most 5 ms when it sees that.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fd.h"
#include "session_host/protocol.h"
#include "session_host/host_log.h"
#include "session_host/emu/emu.h"

namespace quarlo::session_host {

using Clock = std::chrono::steady_clock;
using protocol::ClientKind;
using protocol::ClientRole;
using protocol::Size;

// ---- bounds and timings -------------------------------------------------------

// Control frames queued for one client; beyond this its socket is shut down.
inline constexpr std::uint64_t kMaxQueuedControl = 4194304;
// Output frames queued for one client; beyond this it is resynchronised.
inline constexpr std::uint64_t kMaxQueuedOutput = 2097152;
// Bytes waiting for the program's input; beyond this input is refused.
inline constexpr std::uint64_t kMaxPtyInput = 4194304;
// Live connections per class (same program file, any other program).
inline constexpr std::uint32_t kMaxConnectionsPerClass = 64;
inline constexpr std::chrono::seconds kHelloDeadline{2};
inline constexpr std::chrono::seconds kFrameDeadline{45};
inline constexpr std::size_t kClientReadChunk = 16384;
inline constexpr std::size_t kPtyReadSize = 65536;
// The longest cut sequence kept back for the next read (see held_tail).
inline constexpr std::size_t kMaxHeldTail = 4096;
inline constexpr std::chrono::milliseconds kLockYieldLimit{5};
inline constexpr std::chrono::milliseconds kIdleDelay{500};
// Output up to this many bytes per window goes out as it came; more in one
// window switches to repaints (coalescing) until the program calms down.
inline constexpr std::chrono::milliseconds kBurstWindow{33};
inline constexpr std::uint64_t kDirectSendBudget = 32768;
// While coalescing, the flusher sends at most one repaint per this delay.
inline constexpr std::chrono::milliseconds kFlushDelay{33};
// More pending bytes than this at a flush: a screen repaint for everyone
// (the burst goes on); at most this: per-client catch-ups (it has ended).
inline constexpr std::uint64_t kScreenSnapshotThreshold = 32768;
// A rate-limited resize waits this long for the flusher.
inline constexpr std::chrono::seconds kResizeDeferral{1};
inline constexpr std::chrono::seconds kSocketCheckPeriod{60};
inline constexpr std::chrono::seconds kWriterTimeout{10};
inline constexpr std::chrono::milliseconds kClosingWriterTimeout{500};
// A client resynchronised this often within the window is dropped.
inline constexpr std::size_t kResyncLimit = 3;
inline constexpr std::chrono::seconds kResyncWindow{60};
// How long a host outlives its child, so writers can deliver the Exit frame.
inline constexpr std::chrono::seconds kExitLinger{2};
// After the child ends its last output may still wait in the pseudo-terminal:
// it is read until the terminal reports its end, but for at most this long
// and this many more bytes (a background job of the child may keep the
// terminal open and go on printing).
inline constexpr std::chrono::seconds kExitDrainTime{2};
inline constexpr std::uint64_t kExitDrainBytes = 1048576;

// ---- per-client state -------------------------------------------------------------

// One message to a client's writer thread. Frames are shared by reference
// between every client they were sent to.
struct WriterMsg {
  enum class Kind : std::uint8_t { kFrame, kWake };
  Kind kind = Kind::kWake;
  std::shared_ptr<const std::string> frame;
  bool output = false;  // Output and Snapshot frames, counted apart
};

// Output frames up to this size may be written by the thread that made them
// when the client's writer waits with nothing queued: a typed key's echo then
// crosses no thread hand-off. Larger ones (bursts) go through the writer.
inline constexpr std::size_t kDirectWriteMax = 4096;

// The ordered, unbounded channel from every thread to one writer (its
// callers bound it through the client's byte counters).
class WriterChannel {
 public:
  // False when the writer has already gone; the message is dropped.
  bool send(WriterMsg msg);
  // An output frame written at once to `fd` (the client's socket, without
  // waiting) when the writer waits for work and nothing is queued. What did
  // not fit is queued as a control-class frame, counted in `rest_counter`:
  // its start is on the wire, so it is never dropped. kNotWritten: nothing
  // was written; the caller queues the frame as usual.
  enum class Direct { kWritten, kRestQueued, kNotWritten };
  Direct write_now_if_idle(int fd, const std::shared_ptr<const std::string>& frame,
                           std::atomic<std::uint64_t>& rest_counter);
  // Waits for the next message; nothing once the writer has closed it.
  std::optional<WriterMsg> recv();
  // The next message when one is there, without waiting.
  std::optional<WriterMsg> try_recv();
  // The writer is done: later messages are dropped, waiting readers freed.
  void close();
  void wait_closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WriterMsg> queue_;
  bool closed_ = false;
  // The writer waits in recv() with nothing in hand: no byte of this client
  // is on its way through the writer, so another thread may write now.
  bool writer_waiting_ = false;
};

enum class RateBucket : std::uint8_t { kResize, kCapture, kHistory };

struct RateEntry {
  RateBucket bucket{};
  std::uint32_t count = 0;
  Clock::time_point start{};
};

// Typed input kept back because a frame ended inside what may be a mouse
// report.
struct InputTail {
  std::string held;
  std::optional<Clock::time_point> due;
  bool flusher_running = false;
};

struct HostClient {
  HostClient(std::uint64_t id, const protocol::Hello& hello, UniqueFd kept);

  const std::uint64_t id;
  const ClientRole role;
  const ClientKind kind;
  const std::uint32_t pid;
  const protocol::ProtoVersion proto;
  const bool snapshot;
  const bool clipboard;

  WriterChannel channel;
  std::atomic<std::uint64_t> queued_control{0};
  std::atomic<std::uint64_t> queued_output{0};
  std::atomic<bool> overflow{false};
  std::atomic<bool> closing{false};
  // Unix milliseconds of the last input or accepted resize; 0 = never.
  std::atomic<std::uint64_t> last_input_at{0};

  // Sizes (never the other way round with the inner lock).
  std::mutex size_mu;
  std::optional<Size> size;
  std::optional<Size> pending_size;

  std::mutex rate_mu;
  std::vector<RateEntry> rate;

  // The history position and epoch up to which this client's view is whole.
  std::mutex cursor_mu;
  std::uint64_t position = 0;
  std::uint64_t epoch = 0;

  std::mutex resync_mu;
  std::deque<Clock::time_point> resync_times;

  std::mutex tail_mu;
  InputTail tail;

  // A duplicate of the socket: to shut the connection down, and for the
  // output written at once when the writer is idle.
  const UniqueFd kept_fd;

  // Only clients that asked for a snapshot, and watchers, get output.
  bool receives_output() const { return snapshot || role == ClientRole::kWatcher; }
  void shutdown_socket() const;
};

using ClientPtr = std::shared_ptr<HostClient>;

// ---- host state -----------------------------------------------------------------

struct SizeMode {
  bool pinned = false;
  std::uint64_t pinner = 0;  // client id while pinned
};

struct ChildStatus {
  bool ended = false;
  std::optional<std::int32_t> code;    // none when the wait failed
  std::optional<std::int32_t> signal;  // never set: a signal shows as code 1
};

// Everything behind the inner lock.
struct HostInner {
  SizeMode size_mode;
  std::unique_ptr<emu::Emulator> emu;
  protocol::MetaMap meta;
  std::vector<ClientPtr> clients;  // connection order
  ChildStatus child;
  Size size;

  // Output path.
  std::uint64_t stream_offset = 0;  // bytes sent on to clients, ever
  // Output the emulator has taken but clients get with the next chunk: an
  // escape sequence or character cut at the end of a read. The stream's
  // offset thus always falls between sequences, where a snapshot can stand
  // in for everything before it.
  std::string held_tail;
  Clock::time_point burst_start{};
  std::uint64_t window_bytes = 0;
  bool coalescing = false;
  bool flush_pending = false;
  std::uint64_t pending_bytes = 0;
  Clock::time_point last_output{};
  bool idle = false;  // output arrived since the last idle step
  std::optional<Clock::time_point> resize_due;

  // The end of the program's output: the child has been reaped, the pty
  // reader saw the terminal's end, and what it read after the reaping.
  bool child_reaped = false;
  bool output_ended = false;
  std::uint64_t bytes_after_exit = 0;
};

struct HostState {
  // Fixed after start.
  std::string id;
  std::string command;
  std::string cwd;
  std::string socket_path;
  std::string lock_path;
  std::string session_key;  // the socket name's 12 hex digits, for log lines
  std::optional<std::string> agent;
  std::uint64_t created_at = 0;  // Unix seconds
  std::uint32_t child_pid = 0;

  std::mutex mu;
  HostInner in;  // guarded by mu
  std::condition_variable flusher_cv;  // used with mu
  std::condition_variable drained_cv;  // used with mu: the output's end
  std::atomic<std::uint64_t> lock_wanted{0};

  // The master side, for resizes and the foreground-group query.
  std::mutex master_mu;
  UniqueFd master;

  // Program input, drained by the pty_writer. While nothing waits and the
  // writer is idle, input is written straight away by whoever brings it
  // (the master side is non-blocking): a keystroke then crosses no thread.
  std::mutex input_mu;
  std::condition_variable input_cv;
  std::deque<std::string> input_chunks;
  std::uint64_t input_total = 0;
  bool input_busy = false;  // the pty_writer is writing a chunk it took
  int input_fd = -1;        // the pty_writer's descriptor, fixed after start

  // The socket file as we bound it; 0 when unknown.
  std::atomic<std::uint64_t> socket_inode{0};
  // Serialises re-creating the socket with removing it at the end.
  std::mutex socket_mu;
  // Set (under socket_mu) by the child waiter before it removes the socket:
  // from then on nothing re-creates it.
  bool ending = false;

  std::atomic<std::uint64_t> next_client_id{1};
  std::atomic<std::uint32_t> same_program_connections{0};
  std::atomic<std::uint32_t> other_connections{0};
  std::atomic<bool> kill_flag{false};

  // Takes the inner lock, announced to the pty_reader while waiting.
  std::unique_lock<std::mutex> lock_inner();
};

using StatePtr = std::shared_ptr<HostState>;

// ---- start-up (host.cpp) ------------------------------------------------------------

// The options of `session-host <id> ...`, checked.
struct HostArgs {
  std::string id;
  std::string cwd;
  std::string command;
  std::optional<std::string> agent;
  std::optional<json::Json> devices;  // normalised
  bool deny = false;
  Size size{80, 24};
};

struct ArgError {
  int code = 2;
  std::string message;  // without the "session-host: " prefix
};

// `words` are the words after `session-host` (the id first).
Result<HostArgs, ArgError> parse_host_args(const std::vector<std::string>& words);

// The lock file beside a socket: `<key>.sock` -> `<key>.sock.lock`.
std::string host_lock_path(std::string_view socket_path);

// A listening socket at `path` with mode 0600 whatever the umask.
Result<UniqueFd> bind_host_socket(const std::string& path);

// The socket file's inode (links followed); 0 when it cannot be read.
std::uint64_t socket_file_inode(const std::string& path);

// The hidden entry point: `words` are the words after the program name, the
// first being `session-host`, `session-host-watch` or `session-host-info`.
int session_host_main(const std::vector<std::string>& words);

// ---- connections (host_clients.cpp) ----------------------------------------------------

[[noreturn]] void host_accept_loop(StatePtr state, UniqueFd listener);
// `buf`: what the accept thread already read of the connection.
void serve_host_client(StatePtr state, UniqueFd sock, bool same_program, std::string buf = {});

// One frame within `timeout`; the failure texts are "bad_frame", "too_large",
// "deadline", "eof" and "io: <error>".
Result<protocol::HostFrame, std::string> read_frame_deadline(int fd, std::string& buf,
                                                             std::chrono::seconds timeout);

// A fatal ErrorMsg written straight to the socket; a failed write is ignored.
void send_error_direct(int fd, std::string_view code, std::string_view msg);

using SharedFrame = std::shared_ptr<const std::string>;
SharedFrame share_frame(std::string frame);

// Hands a control frame to the client's writer, or shuts the client's socket
// down when more than 4 MiB of control frames already wait for it.
void queue_frame(HostClient& client, SharedFrame frame);
void queue_frame(HostClient& client, std::string frame);

void set_client_cursor(HostClient& client, std::uint64_t position, std::uint64_t epoch);

// With the inner lock held.
std::string build_welcome(const HostState& state);
SharedFrame full_snapshot_frame(const HostState& state);
std::string exit_frame(const ChildStatus& status);

void remove_client(std::vector<ClientPtr>& clients, const HostClient& client);

// ---- output and the worker threads (host_output.cpp) -------------------------------------

// A Snapshot frame of the current screen with `repaint` bytes (inner lock held).
SharedFrame encode_snapshot_frame(const HostState& state, std::string_view repaint);

// Queues an output-class frame within the client's output bound, or marks
// the client overflowed (inner lock held).
void deliver_output(HostClient& client, const SharedFrame& frame, std::uint64_t position,
                    std::uint64_t epoch);

// Sends every client that receives output the history lines it missed and
// the screen (inner lock held). With `skip_if_nothing`, a client that missed
// no line and whose history is still valid gets nothing.
void send_catch_up(HostState& state, bool skip_if_nothing);

// What a client whose view ends at (`position`, `epoch`) needs to be whole
// again: how many history lines, and whether its copy is void.
struct CatchUpSpan {
  std::uint64_t lines = 0;
  bool clear = false;
  bool operator==(const CatchUpSpan&) const = default;
};
CatchUpSpan catch_up_span(const emu::Emulator& emu, std::uint64_t position, std::uint64_t epoch);

// Records a resync of the client at `now` and returns how many it had
// within the last minute, this one included.
std::size_t note_resync(HostClient& client, Clock::time_point now);

// One chunk of program output (inner lock held): fed to the emulator,
// counted in the stream offset and sent as an Output frame while output is
// light; past the direct-send budget of a window it turns coalescing on.
// The emulator's answers and clipboard texts are appended to `replies` and
// `clips`.
void take_program_output(HostState& state, std::string_view chunk, Clock::time_point now,
                         std::string& replies, std::vector<std::string>& clips);

// The flusher's step after its delay (inner lock held): a screen repaint
// while the burst goes on, else catch-ups that end it; then a deferred
// resize that has come due.
void flush_coalesced(HostState& state, Clock::time_point now);

void run_pty_reader(StatePtr state, UniqueFd reader);
void run_pty_writer(StatePtr state, UniqueFd writer);
[[noreturn]] void run_flusher(StatePtr state);
void run_client_writer(StatePtr state, ClientPtr client, UniqueFd fd);

// Re-creates the socket file when it has vanished while the child runs.
void check_socket_file(const StatePtr& state);

// Appends bytes to the program's input; false (nothing queued) when the
// queue would pass its bound. Empty input counts as queued.
bool enqueue_pty_input(HostState& state, std::string_view bytes);

// ---- child exit (host_exit.cpp) --------------------------------------------------------

// The log's name for a signal, from the C library's description of it
// ("Hangup" -> "hup", "Segmentation fault" -> "segv"); "other" when none fits.
std::string_view signal_name(std::string_view description);

// The fields of the child_exit log line. `wait_status` is what waitpid
// reported, nothing when the wait failed; `requested` whether a kill was
// asked for.
std::vector<HostLogField> child_exit_fields(std::optional<int> wait_status, bool requested);

[[noreturn]] void run_child_waiter(StatePtr state);

// Ends the process without running destructors (other threads still use
// the shared state), after flushing standard streams.
[[noreturn]] void end_host_process(int code);

}  // namespace quarlo::session_host
