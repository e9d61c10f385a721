// The push log: `push-log.jsonl` in the data directory, one compact JSON
// line for every attention event push delivery handled and for every done
// notice held back, so a person can see afterwards what was sent, skipped
// or failed. Only written, never read back by the program.
//
// One process-wide lock serialises every writer (the notifier and each
// dispatch), so lines never interleave and a rotation never races an
// append. At kPushLogRotateBytes the log moves to `push-log.1.jsonl`,
// replacing the one before: at most two files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

inline constexpr std::uint64_t kPushLogRotateBytes = 262144;

// The outcome of a line: "sent", "suppressed", "failed", or a reason such
// as "not_linked" or "no_device".
namespace push_outcome {
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kSuppressed = "suppressed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kNotLinked = "not_linked";
inline constexpr std::string_view kNoDevice = "no_device";
}  // namespace push_outcome

std::string push_log_path();
std::string push_log_old_path();

// Appends {"delivered" (only when given), "devices", "kind", "outcome",
// "session", "ts"} and a line feed. Every file error is ignored: the line is
// lost, the caller goes on.
void append_push_log(std::string_view kind, std::string_view session_id, std::string_view outcome,
                     std::uint64_t devices, std::optional<std::uint64_t> delivered);

}  // namespace quarlo
