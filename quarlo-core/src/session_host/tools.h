// Client-side session tools: one request and its reply over a host
// connection, and the two small programs behind the hidden words
// `session-host-watch` (follows a session's output as text lines, for the
// daemon's session watcher) and `session-host-info` (one JSON line about a
// session). The frame helpers attach clients use on their own buffers
// (take_frame, parse_snapshot, encode_frame_checked, too_large_error_frame)
// are in protocol.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/io_error.h"
#include "lib/result.h"
#include "session_host/protocol.h"
#include "session_host/client.h"

namespace quarlo {

// The watch printer's last line, and the start of each output line.
inline constexpr std::string_view kWatchExitLine = "%exit\n";
inline constexpr std::string_view kWatchOutputPrefix = "%output %0 ";

// One output line: the prefix, then the bytes with every control byte
// (0x00-0x1F), the backslash and DEL written as a backslash and three octal
// digits, then LF. Other bytes, 0x80 and above included, pass as they are.
std::string format_output_line(std::string_view bytes);

// Writes format_output_line(bytes) to standard output in one go.
Result<void, IoError> print_output_line(std::string_view bytes);

// A repaint as text for the watch printer: every move to the first column
// of a row (ESC [ <row> ; 1 H) becomes CR LF; everything else is kept.
std::string repaint_text(std::string_view repaint);

// What the watch printer prints for one frame other than Exit: the content
// of one output line, or nothing. An Output frame gives its bytes; a
// Snapshot its repaint_text, unless that equals `last_snapshot` (which it
// then becomes); anything else, or what does not decode, nothing.
std::optional<std::string> watch_line_for(const protocol::HostFrame& frame,
                                          std::string& last_snapshot);

// The info line: a compact JSON object with keys in ascending order
// (alive, capture, command, id, size as "<cols>x<rows>", sizeMode), then LF.
std::string format_info_line(const protocol::InfoReply& info, const protocol::CaptureReply& capture);

// Sends a request without a body and returns the payload of the first
// reply of type `reply`; other frames are skipped. An Error frame, a write
// or read failure (the connection's 3 s limit included) gives nothing.
std::optional<std::string> host_request_reply(HostConnection& conn, protocol::FrameType request,
                                              protocol::FrameType reply);

// `session-host-watch <id>`: 2 for an invalid id (nothing printed), 1 when
// the host cannot be reached (after "%exit"), else 0. Ends the process with
// status 0 as soon as its standard input closes.
int run_watch_printer(std::string_view session_id);

// `session-host-info <id>`: 2 for an invalid id or a failed request, 1 when
// the host cannot be reached, 0 after printing the info line.
int run_session_info(std::string_view session_id);

}  // namespace quarlo
