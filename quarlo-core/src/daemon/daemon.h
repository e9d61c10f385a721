// The daemon's life in one process: the start-up in its fixed order,
// serving until SIGINT or SIGTERM, and the shutdown sequence (the order is
// daemon/startup.h's; this wires the real steps). Session hosts are
// separate processes and are left running.
#pragma once

#include <cstdint>
#include <optional>

namespace quarlo {

struct DaemonOptions {
  // `--port`; without it PORT, else 38787.
  std::optional<std::uint16_t> port;
};

// Runs the daemon and ends the process: status 0 after a stop by signal, 1
// after a failure (printed as "quarlo: <message>"). It ends with _exit,
// without waiting for handlers still running on the blocking pool or for
// other threads.
[[noreturn]] void run_daemon(const DaemonOptions& options);

}  // namespace quarlo
