// Keep-awake: while an agent works or a phone watches a session the
// computer must not fall asleep. This module holds the three settings
// readers, the daemon's one shared keep-awake state with its status object,
// and the object the /keep-awake routes answer. The step that decides, tick
// by tick, whether to hold or release runs in the attention notifier; only
// it changes the state (and a stopping daemon, which lets everything go).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json_record.h"
#include "platform/power_assertion.h"
#include "lib/clock.h"

namespace quarlo {

enum class KeepAwakeSetting { kOn, kOff, kOnAcOnly };
enum class KeepAwakeMode { kActivity, kAlways };
enum class KeepAwakeState { kHolding, kIdle, kPaused, kOff, kUnavailable };

inline constexpr std::uint32_t kMinHoldMinutes = 1;
inline constexpr std::uint32_t kMaxHoldMinutes = 1440;
inline constexpr std::uint32_t kDefaultHoldMinutes = 30;

std::string_view keep_awake_setting_text(KeepAwakeSetting s);
std::string_view keep_awake_mode_text(KeepAwakeMode m);
std::string_view keep_awake_state_text(KeepAwakeState s);

// Read from the environment at every call. QUARLO_KEEP_AWAKE trimmed "on"
// or "off" (exactly), else on-ac-only; QUARLO_KEEP_AWAKE_MODE trimmed
// "always", else activity; QUARLO_KEEP_AWAKE_HOLD_MINUTES trimmed, an
// optional "+" and digits from 1 to 1440, else 30.
KeepAwakeSetting keep_awake_setting();
KeepAwakeMode keep_awake_mode();
std::uint32_t keep_awake_hold_minutes();

// What the controller keeps, all under the state's one mutex.
struct KeepAwakeData {
  bool held = false;
  KeepAwakeState state = KeepAwakeState::kIdle;
  // "on-battery" (paused), "denied" or "no-backend" (unavailable).
  std::optional<std::string> reason;
  std::uint32_t busy = 0;
  std::uint32_t viewers = 0;
  // The last tick that saw busy or viewed sessions.
  std::optional<MonoTime> last_busy;
  std::optional<MonoTime> failed_at;
  // The last power-source query and what it gave.
  std::optional<MonoTime> power_checked_at;
  PowerSource power = PowerSource::kUnknown;
  // Per session, when the controller first saw its current busy run.
  std::map<std::string, MonoTime> working_since;
  std::unique_ptr<KeepAwakeBackend> backend;
};

// The daemon's keep-awake state: created at start with the platform's back
// end, shown by the routes, changed by the controller. The back end is only
// called with the mutex held, so acquire and release never overlap.
class KeepAwake {
 public:
  explicit KeepAwake(std::unique_ptr<KeepAwakeBackend> backend);
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  class Locked {
   public:
    KeepAwakeData* operator->() { return data_; }
    KeepAwakeData& operator*() { return *data_; }

   private:
    friend class KeepAwake;
    Locked(std::mutex& mu, KeepAwakeData& data) : lock_(mu), data_(&data) {}
    std::unique_lock<std::mutex> lock_;
    KeepAwakeData* data_;
  };
  Locked lock() { return Locked(mu_, data_); }

  // When the daemon stops: the assertion goes, the state is idle again and
  // the activity it remembered is forgotten.
  void stop();

 private:
  std::mutex mu_;
  KeepAwakeData data_;
};

// The status: busy, holdMinutes, mode, reason (unless off), releaseInSec
// (while holding in mode activity with nothing busy or viewed), setting,
// state ("off" whenever the setting is off), viewers.
json::Json keep_awake_status_json(KeepAwake& keep_awake, MonoTime now);
json::Json keep_awake_status_json(KeepAwake& keep_awake);

// What the /keep-awake routes answer: canEdit, holdMinutesRange, locked
// (the keep-awake keys an administrator locked: none can be), settings and
// status.
json::Json keep_awake_settings_json(KeepAwake& keep_awake, bool can_edit);

}  // namespace quarlo
