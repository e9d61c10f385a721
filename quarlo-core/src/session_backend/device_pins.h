// Device pins of sessions: a session pinned to a list of paired devices
// admits only those. The pin lives in the host's metadata (`devices`,
// `devicesDeny`), so it survives daemon restarts; here are the rules around
// it: a start with a device list that lets no device in until the pin is
// confirmed (and shuts the session out when it is not), the admission rule,
// a fresh check, and the cached check of the session socket's hot path.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "session_host/engine_error.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"

namespace quarlo {

enum class StartOutcome {
  kStarted,
  // The host started but its pin was not confirmed: the session has been
  // ended, or is shut out in memory when it could not be ended.
  kPinFailed,
};

// Starts a session; with a device list, every check refuses every device
// for the id until the pin has been put in place and read back. The
// launch's own failure is returned unchanged.
Result<StartOutcome, SessionEngineError> start_session_with_devices(const SpawnRequest& request);

// A failed query refuses; every device admits any caller, with or without a
// device id; a list admits only a device id it holds exactly.
bool device_admitted_by_pin(Result<DevicePin, SessionEngineError> pin,
                            std::optional<std::string_view> device_id);

// The cached check's rules: an entry is refreshed once it is a second old,
// dropped a minute after its last refresh, and refuses after three failed
// refreshes in a row or 5 s after the first of them.
inline constexpr std::chrono::seconds kPinRefreshEvery{1};
inline constexpr std::chrono::seconds kPinDropAfter{60};
inline constexpr std::uint32_t kPinMaxFailures = 3;
inline constexpr std::chrono::seconds kPinFailingFor{5};

// Asks the host afresh.
bool device_passes_pin(std::string_view id, std::optional<std::string_view> device_id);
// Asks the host at most once a second per session; a host that stops
// answering keeps its last known pin for two more failed refreshes and at
// most 5 s; a pin never read refuses.
bool device_passes_pin_cached(std::string_view id, std::optional<std::string_view> device_id);

// The cached check's answer when the cache holds a fresh one (what
// device_passes_pin_cached would answer without asking the host); nothing
// when it would have to ask. Never blocks: for the session socket's output
// path, which must not wait on the blocking pool for every message.
std::optional<bool> device_passes_pin_if_fresh(std::string_view id,
                                               std::optional<std::string_view> device_id);

// The pin list a start asks for: the request's ids in order, blank ones
// left out, the others exactly as sent (not trimmed).
std::vector<std::string> pin_list_of(const std::vector<std::string>& devices);

}  // namespace quarlo
