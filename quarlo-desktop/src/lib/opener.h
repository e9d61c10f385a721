// The system's default handler for a URL or a folder: `xdg-open` with the
// target as its one argument, started detached (a session of its own,
// standard input and output on /dev/null, standard error on a pipe).
//
// The launch has failed when the program cannot start, or when it exits
// non-zero within 2 seconds (the failure carries its trimmed standard
// error); once it has run that long, or ended well, it counts as done. A
// waiter thread per launch reaps it whenever it ends, so no zombie is left,
// and reads its standard error to the end: what the opener starts may
// inherit that pipe and must never find it closed under it. Of the error
// text only the first 4 KiB are kept. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/result.h"

namespace quarlo::desktop {

inline constexpr auto kOpenerVerdictWindow = std::chrono::seconds(2);
inline constexpr const char* kOpenerProgram = "xdg-open";

class OpenerLaunch {
 public:
  struct State;
  explicit OpenerLaunch(std::shared_ptr<State> s) : state_(std::move(s)) {}

  pid_t pid() const;
  // Waits until the launch is judged: it ended, or the window since its
  // start passed. Success unless it ended badly in that time.
  Status verdict() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts any program detached in the same way, with these arguments (no
// shell); returns at once. The failure is the bare reason it could not
// start; messages name the program by the file name of argv[0].
Result<OpenerLaunch> start_detached(const std::vector<std::string>& argv);

// Starts the opener and its waiter; returns at once. `program` is looked up
// on the environment overlay's PATH.
Result<OpenerLaunch> start_opener(const std::string& target, const std::string& program = kOpenerProgram);

// Starts the opener and waits for its verdict (at most about 2 seconds).
Status open_with_default_handler(const std::string& target);

// Starts the opener without waiting; a failure is logged ("opener: ...").
void open_without_waiting(const std::string& target);

}  // namespace quarlo::desktop
