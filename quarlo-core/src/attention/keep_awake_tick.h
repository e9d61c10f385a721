// The keep-awake tick: the decision step that holds or releases the
// computer's sleep assertion, run at the end of every notifier pass. Busy
// agent sessions (over 399 counted bytes, or a prompt waiting for at most
// 600 s) and phones watching a session keep the computer awake; in mode
// activity it may sleep again once nothing was active for the hold time.
//
// Locks: the store's record lock, the viewer table's lock and the
// keep-awake lock, one after another, never two at once. Back-end calls are
// made under the keep-awake lock.
#pragma once

#include <chrono>
#include <optional>

namespace quarlo {

class AppState;

inline constexpr std::chrono::seconds kWaitingCountsFor{600};
inline constexpr std::chrono::seconds kPowerReadingReuse{30};  // read again from 30 s
inline constexpr std::chrono::seconds kRetryAfterDenial{60};

void keep_awake_tick(AppState& state);
// When the notifier must tick again while keep-awake needs it: held, 1 s in
// mode activity and 30 s in mode always; not held, nothing when idle or off,
// 30 s when paused, 60 s otherwise.
std::optional<std::chrono::milliseconds> keep_awake_recheck_interval(AppState& state);

}  // namespace quarlo
