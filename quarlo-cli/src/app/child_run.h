// Child runs: this program started again with a command line (`logs`,
// `audit show`, ...) whose output the full-screen view shows in its own
// window instead of handing the terminal over.
//
// A run's messages arrive on its channel in order: any number of Output
// chunks (standard output and standard error interleaved as they are read,
// each chunk whole UTF-8), then exactly one Finished. Finished follows the
// child's exit once both pipes are read to their end, or kFinishGrace after
// the exit when a grandchild still holds a pipe; later output is dropped.
//
// Threads: two readers (one per pipe) and one waiter per run, all joined
// when the ChildRun is destroyed. The waiter looks at the exit with waitid
// and WNOWAIT, records it under the run's lock and only then reaps, while
// stop_child_run signals only under that lock and only while no exit is
// recorded: a reaped process id, which the system may hand to another
// process, is never signalled. The channel is unbounded: a run's output is
// what one command prints, and the view takes every message each turn.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "lib/result.h"

namespace quarlo::cli {

inline constexpr std::chrono::seconds kFinishGrace{1};
inline constexpr std::size_t kChildReadBlock = 4096;
inline constexpr std::string_view kStoppedNote = "Stopped.";

struct ChildOutput {
  std::string text;
  bool operator==(const ChildOutput&) const = default;
};
struct ChildFinished {
  bool ok = false;                  // exit status 0
  std::optional<std::string> note;  // "Stopped." after a stop
  bool operator==(const ChildFinished&) const = default;
};
using ChildEvent = std::variant<ChildOutput, ChildFinished>;

struct ChildRunState;

// The sending end of a run's channel, shared by its threads.
using ChildEventSender = std::shared_ptr<ChildRunState>;

struct ChildRunOptions {
  // The program to run; nothing means this program (its own executable,
  // else `quarlo` on PATH).
  std::optional<std::string> program;
  // How the run signals its child; ::kill unless a test watches the calls.
  std::function<int(pid_t, int)> send_signal;
};

class ChildRun {
 public:
  ~ChildRun();  // kills a child still running, wakes and joins the threads
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  // The next message without waiting.
  std::optional<ChildEvent> try_receive();
  // The next message, waiting at most `limit`.
  std::optional<ChildEvent> receive_for(std::chrono::milliseconds limit);

  pid_t pid() const { return pid_; }

 private:
  friend Result<std::unique_ptr<ChildRun>> start_child_run(const std::vector<std::string>&,
                                                           ChildRunOptions);
  friend void stop_child_run(ChildRun&);
  ChildRun() = default;

  std::shared_ptr<ChildRunState> state_;
  pid_t pid_ = -1;
  std::thread out_reader_, err_reader_, waiter_;
};

// Starts the program with `args`, the inherited environment plus NO_COLOR=1,
// standard input from /dev/null and standard output and standard error on
// pipes. When it cannot start, the system's error text and no thread.
Result<std::unique_ptr<ChildRun>> start_child_run(const std::vector<std::string>& args,
                                                  ChildRunOptions options = {});

// Sends one chunk of output; dropped once the run's owner has gone.
void forward_child_output(const ChildEventSender& sender, std::string text);

// Marks the run stopped and sends SIGKILL to the child (the process only)
// unless its exit is already recorded. The run still delivers Finished.
void stop_child_run(ChildRun& run);

// The body of one reader thread: blocks of up to kChildReadBlock bytes
// forwarded as whole UTF-8 text (an incomplete last character waits for
// the next block; what is left at the end goes out with invalid bytes
// replaced), then counts itself finished. Returns early when `wake` turns
// readable (the run's owner has gone).
void child_output_reader(int pipe_fd, int wake_fd, const ChildEventSender& sender);

// Takes from `pending` the text to forward now: all of it when valid, the
// part before an incomplete sequence at its very end, or all of it with
// invalid sequences replaced. `at_end` forwards an incomplete end too.
std::string take_complete_utf8(std::string& pending, bool at_end);

}  // namespace quarlo::cli
