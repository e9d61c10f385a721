// The desktop's own plain-text logs, in its application log folder:
// `lifecycle.log` (what the shell did; never rotated) and `daemon.log` (the
// in-process daemon's start-up, the crash and error report lines, and the
// core's own log lines in this process), which moves aside to
// `daemon.log.1` once it reaches its limit, so the two never exceed about
// twice the limit.
//
// Each line is the caller's text and one line feed, written with one
// `write` on an O_APPEND descriptor, so lines of concurrent writers never
// interleave. Folders are made 0777 and files 0666, less the umask. No
// function ever fails its caller: every failure is swallowed and the line is
// lost.
//
// Any thread. Rotation and append of `daemon.log` share one process-wide
// mutex (without it a second writer's rename could move a freshly started
// file over `daemon.log.1`); only system calls run under it, nothing that
// allocates or throws, so a terminate handler can always take it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quarlo-desktop/src/lib/desktop_context.h"

namespace quarlo::desktop {

struct DaemonLogSettings {
  // `daemon.log` moves aside before a line once it has at least this many bytes.
  std::uint64_t rotate_at = 512 * 1024;
};

inline constexpr const char* kLifecycleLogName = "lifecycle.log";
inline constexpr const char* kDaemonLogName = "daemon.log";

// Appends the line to `lifecycle.log` in the context's log folder, or, with
// no home folder, in the relative stand-in under the current folder. The
// form without a context works the folder out from the environment now.
void lifecycle_log(const DesktopContext& context, std::string_view line);
void lifecycle_log(std::string_view line);

// `append_log_line` in the context's log folder; nothing without one.
void append_daemon_log(const DesktopContext& context, std::string_view line,
                       const DaemonLogSettings& settings = {});

// Appends the line to `daemon.log` in `folder`, rotating first.
void append_log_line(const std::string& folder, std::string_view line,
                     const DaemonLogSettings& settings = {});

// Moves the log file to the same name with its extension replaced by
// "log.1" ("daemon.log" becomes "daemon.log.1", replacing one there) when it
// has reached the limit. The caller holds the daemon log's mutex (the two
// functions above do); tests call it alone.
void rotate_daemon_log(const std::string& path, const DaemonLogSettings& settings = {});

// From now on the core's own log lines (log_out, log_err) go to `daemon.log`
// in the context's log folder instead of the standard streams, which lead
// nowhere in the desktop. Without a log folder they keep the streams.
void send_core_log_to_daemon_log(const DesktopContext& context);

}  // namespace quarlo::desktop
