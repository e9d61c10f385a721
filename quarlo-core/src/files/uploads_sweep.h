// The uploads sweep: once an hour a background thread of the daemon removes
// uploads older than the maximum age (QUARLO_UPLOAD_MAX_AGE_DAYS, read at
// every sweep; 7 days by default, 0 turns only this rule off) and the upload
// folders of sessions that have ended once nothing in them is younger than a
// day. Folders already there at the very first sweep are remembered in
// `uploads/uploads-sweep.json` and never treated as ended sessions' folders.
//
// Links are never followed: entries are examined and removed as themselves,
// and a session folder that is a link is no session folder. The sweep holds
// uploads_lock while it thins or removes one session folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarlo {

class AppState;

inline constexpr std::chrono::seconds kUploadsSweepEvery{3600};
// An ended session's folder goes once its youngest entry is this old.
inline constexpr std::uint64_t kEndedFolderQuietSeconds = 86400;
inline constexpr std::uint64_t kDefaultUploadMaxAgeDays = 7;
inline constexpr std::string_view kUploadsSweepStateName = "uploads-sweep.json";

// What the sweep knows of the sessions at its start.
struct SweepSessions {
  // The live ones; nothing when some host could not be asked.
  std::optional<std::vector<std::string>> live;
  // Those saved to be restored after a reboot.
  std::vector<std::string> saved;
};
SweepSessions sweep_sessions(const AppState& state);

// The age limit in seconds for a value of QUARLO_UPLOAD_MAX_AGE_DAYS: 0 turns
// the rule off; a product beyond 64 bits is no limit in practice.
std::uint64_t upload_max_age_seconds(const std::optional<std::string>& days);

// One sweep of the uploads folder at the wall-clock time `now`; the number
// of files removed. Blocking.
std::size_t sweep_uploads(const std::string& uploads, const SweepSessions& sessions,
                          std::chrono::system_clock::time_point now);

// The background task: a sweep at once, then every hour, until the daemon's
// shutdown; a sweep that removed files says how many on standard output.
void uploads_sweep_loop(std::shared_ptr<AppState> state);
// Runs the loop on a detached thread of its own; the future is ready once
// that thread let go of the state (at once when it could not start, which is
// logged).
std::shared_future<void> start_uploads_sweep(std::shared_ptr<AppState> state);

}  // namespace quarlo
