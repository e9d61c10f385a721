// The end of a session host: when its child ends, the exit goes to the
// host log, the rest of its output is read from the pseudo-terminal and
// flushed to every client, the socket and lock file go, every client gets
// the Exit frame, and the process follows 2 s later.
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "session_host/host.h"

namespace quarlo::session_host {
namespace {

struct SignalWord {
  std::string_view contains;
  std::string_view name;
};

// The first row whose word the lowercased description contains wins.
constexpr SignalWord kSignalWords[] = {
    {"hangup", "hup"},        {"killed", "kill"},       {"terminated", "term"},
    {"interrupt", "int"},     {"abort", "abrt"},        {"segmentation", "segv"},
    {"bus error", "bus"},     {"quit", "quit"},         {"broken pipe", "pipe"},
    {"illegal", "ill"},       {"floating", "fpe"},
};

std::string signal_description(int sig) {
  const char* d = ::sigdescr_np(sig);
  return d ? d : "";
}

}  // namespace

std::string_view signal_name(std::string_view description) {
  std::string lower(description);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& row : kSignalWords)
    if (lower.find(row.contains) != std::string::npos) return row.name;
  return "other";
}

std::vector<HostLogField> child_exit_fields(std::optional<int> wait_status, bool requested) {
  const std::uint64_t req = requested ? 1 : 0;
  if (!wait_status) return {{"result", std::string("unknown")}};
  if (WIFSIGNALED(*wait_status)) {
    std::vector<HostLogField> f{
        {"signal", std::string(signal_name(signal_description(WTERMSIG(*wait_status))))},
        {"requested", req}};
    // Nobody asked for it: the program crashed or was killed from outside.
    if (!requested) f.push_back({"abnormal", std::uint64_t{1}});
    return f;
  }
  return {{"code", static_cast<std::int64_t>(WEXITSTATUS(*wait_status))}, {"requested", req}};
}

void run_child_waiter(StatePtr state) {
  ChildStatus status;
  status.ended = true;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(state->child_pid), &raw, 0);
  } while (r < 0 && errno == EINTR);
  std::optional<int> wait_status;
  if (r > 0) {
    wait_status = raw;
    // A child ended by a signal reports code 1; the signal is only logged.
    status.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1;
  }
  log_host_event("child_exit", state->session_key,
                 child_exit_fields(wait_status, state->kill_flag.load()));

  // The program's last output may still sit in the pseudo-terminal: every
  // client must get its last screen before the Exit frame.
  {
    auto lk = state->lock_inner();
    auto& in = state->in;
    in.child_reaped = true;
    state->drained_cv.wait_for(lk, kExitDrainTime, [&] {
      return in.output_ended || in.bytes_after_exit >= kExitDrainBytes;
    });
    // The closing flush: output held back while coalescing reaches every
    // client as a catch-up now rather than at the flusher's next turn.
    if (in.coalescing || in.flush_pending) {
      send_catch_up(*state, false);
      in.coalescing = false;
      in.flush_pending = false;
      in.pending_bytes = 0;
    }
  }

  {
    std::lock_guard slk(state->socket_mu);
    state->ending = true;
    ::unlink(state->socket_path.c_str());
    ::unlink(state->lock_path.c_str());
  }

  {
    auto lk = state->lock_inner();
    state->in.child = status;
    auto frame = share_frame(exit_frame(status));
    for (const auto& c : state->in.clients) queue_frame(*c, frame);
  }
  std::this_thread::sleep_for(kExitLinger);
  end_host_process(0);
}

}  // namespace quarlo::session_host
