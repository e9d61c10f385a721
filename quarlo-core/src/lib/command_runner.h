// Runs an outside program that may hang (a wedged adb server, a simulator
// service that does not answer) with a deadline: its standard output is
// collected on a reader thread while the caller polls for the program's
// exit, and at the deadline the program's whole process group is ended.
// A blocking call, for threads meant for blocking work.
//
// Threads: the caller's, and one detached reader per call that only reads
// the pipe and hands chunks over a small channel; the reader outlives the
// call when a grandchild keeps the pipe open, and ends at its next read or
// hand-over. Bounds: a chunk is kept only while less than
// kRunnerOutputLimit bytes came before it, so the result exceeds the limit
// by less than one chunk; the program never blocks on a full pipe, since
// reading goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "lib/fd.h"
#include "lib/spawn.h"

namespace quarlo {

inline constexpr std::size_t kRunnerReadSize = 8192;
inline constexpr std::size_t kRunnerOutputLimit = 1048576;
inline constexpr auto kRunnerPoll = std::chrono::milliseconds(10);
// After the exit, what is still in the pipe is taken for at most this long.
inline constexpr auto kRunnerDrain = std::chrono::milliseconds(250);
// Between SIGTERM and SIGKILL to the group at the deadline.
inline constexpr auto kRunnerTermGrace = std::chrono::milliseconds(150);

struct RunOutcome {
  enum class Kind {
    kFinished,    // exited; its output (exit status not judged)
    kNotStarted,  // could not be started; `error` says why
    kTimedOut,    // ended at the deadline; its output is dropped
  };
  Kind kind = Kind::kNotStarted;
  std::string output;
  // Finished: the exit code, or 128 + signal.
  std::optional<int> exit_status;
  // Finished: output was dropped beyond the limit.
  bool cut = false;
  std::string error;
};

// Runs `command` with standard input and error on /dev/null, standard output
// on a pipe, in a new process group. `output_limit` bounds what is kept.
RunOutcome run_command_with_deadline(SpawnOptions command, std::chrono::seconds deadline,
                                     std::size_t output_limit = kRunnerOutputLimit);

class RunnerChannel;
// The reader thread's body: reads the pipe in kRunnerReadSize pieces and
// hands each over until the end of the pipe, a read error or a receiver
// that has gone; then closes the channel.
void read_output_chunks(UniqueFd pipe, std::shared_ptr<RunnerChannel> channel);

}  // namespace quarlo
