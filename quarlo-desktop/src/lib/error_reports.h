// The desktop's own failures: an exception that escapes one of its threads
// or tasks (kind "panic") and a script error the page reports (kind
// "render"). Each is written to `daemon.log` and queued as one file in
// `crash-queue` beside it; once per start the queue is sent to the cloud's
// report route when the user allows crash reports. Only a redacted first
// line of a report ever leaves the computer, and a report whose redaction
// cannot be shown to hide every stored secret is dropped instead.
//
// Lines and queued bodies are redacted before they are written: the log and
// the queue files are readable by whoever can read the user's files.
//
// Queue files are written whole (temporary file and rename, 0600), named
// by the wall clock ("<ms, 13 digits>-<ns, 9 digits>.json"), so their names
// sort oldest first; at most 50 are kept. No lock guards the folder:
// queuing and sending may overlap. Every file-system failure is ignored.
//
// Any thread. `report_current_exception` runs inside a terminate handler
// too: it takes no lock that code which throws may hold.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json_record.h"
#include "quarlo-desktop/src/lib/desktop_context.h"

namespace quarlo::desktop {

inline constexpr const char* kCrashQueueName = "crash-queue";
inline constexpr std::size_t kCrashQueueLimit = 50;
inline constexpr std::string_view kReportDroppedLine =
    "[report] dropped a crash report: redaction could not be proven";

struct QueuedReport {
  std::string kind;  // "panic" or "render"
  std::string app_version;
  std::string os;
  std::string arch;
  std::string body;  // may span several lines
  std::uint32_t attempts = 0;  // failed sends so far
  static constexpr auto json_fields() {
    return std::tuple{json::field("kind", &QueuedReport::kind), json::field("app_version", &QueuedReport::app_version),
                      json::field("os", &QueuedReport::os), json::field("arch", &QueuedReport::arch),
                      json::field("body", &QueuedReport::body),
                      json::optional_field("attempts", &QueuedReport::attempts)};
  }
  bool operator==(const QueuedReport&) const = default;
};

// A report of this build with attempts 0.
QueuedReport new_report(std::string kind, std::string body);

// A text longer than `limit` bytes keeps its longest beginning of at most
// `limit` bytes that ends on a character boundary, followed by
// "… truncated"; a shorter one stays whole.
std::string truncate_for_report(std::string_view text, std::size_t limit);

// The desktop's redaction: the core's, with the signed-in access token
// while this run holds one.
std::string redact_for_desktop(std::string_view text, std::string_view home);
// The values that redaction removes, the access token included.
std::vector<std::string> desktop_stored_values();

// The entries of `folder` whose extension (after a last dot that is not
// the first character) is "json", in byte order of their names; empty for
// a missing or unreadable folder.
std::vector<std::string> list_json_files(const std::string& folder);

// Writes the report as a new file in `crash-queue` of the log folder,
// after deleting the oldest files until 49 remain.
void queue_report(const std::string& log_dir, const QueuedReport& report);

// What an escaped exception says: "<file>:<line>" of a LocatedError (else
// "unknown:0") and what() of a std::exception (else "<non-string panic>").
struct PanicText {
  std::string location;
  std::string message;
};
PanicText describe_exception(std::exception_ptr failure);

// The exception in flight (std::current_exception()): the line
// "[panic] v<version> <location> — <message>", redacted, to `daemon.log`
// and into the queue. Nothing without a log folder.
void report_current_exception(const std::optional<std::string>& log_dir, const std::optional<std::string>& home);

// The body of the command `record_error`: logs the page's error with its
// stack and queues a "render" report of its headline.
void handle_record_error(const DesktopContext& context, std::string_view what, std::string_view message,
                         const std::optional<std::string>& stack);

// The one line of a text that may be sent: its first line, trimmed,
// redacted, cut to 600 bytes. Nothing without a home folder, or when a
// stored value still shows in it.
std::optional<std::string> redacted_summary(std::string_view text, const std::optional<std::string>& home);

// Sends each queued report once, oldest first, when crash reports are
// allowed: a 2xx or 400 deletes the file, another status or no answer
// counts an attempt (the third deletes it). Blocking.
void send_queued_reports(const std::string& log_dir, const DesktopContext& context);

}  // namespace quarlo::desktop
