#include "attention/keep_awake_tick.h"

#include <set>
#include <string>

#include "attention/attention.h"
#include "foundation/keep_awake.h"
#include "server/app_state.h"

namespace quarlo {
namespace {

enum class Action { kOff, kIdle, kPower, kAcquire };

void set_state(KeepAwakeData& d, KeepAwakeState state, std::optional<std::string> reason) {
  d.state = state;
  d.reason = std::move(reason);
}

void release(KeepAwakeData& d) {
  if (!d.held) return;
  if (d.backend) d.backend->release();
  d.held = false;
}

void acquire(KeepAwakeData& d, MonoTime now) {
  if (d.held) {
    if (d.backend && d.backend->is_still_held()) {
      set_state(d, KeepAwakeState::kHolding, std::nullopt);
    } else {
      d.held = false;
      set_state(d, KeepAwakeState::kUnavailable, std::string(kAssertionDenied));
      d.failed_at = now;
    }
    return;
  }
  if (d.failed_at && now - *d.failed_at < kRetryAfterDenial) return;
  Status got = fail(std::string(kAssertionNoBackend));
  if (d.backend) got = d.backend->acquire();
  if (got) {
    d.held = true;
    set_state(d, KeepAwakeState::kHolding, std::nullopt);
    d.failed_at.reset();
  } else {
    set_state(d, KeepAwakeState::kUnavailable, got.error());
    d.failed_at = now;
  }
}

}  // namespace

void keep_awake_tick(AppState& state) {
  std::set<std::string> waiting;
  std::size_t busy_agents = 0;
  if (state.attention) {
    std::lock_guard lock(state.attention->records_mu);
    for (const auto& [id, r] : state.attention->records) {
      if (!r.agent || *r.agent == "shell") continue;
      if (r.prompt_notified) {
        waiting.insert(id);
      } else if (r.output_bytes >= kBusyBytes) {
        ++busy_agents;
      }
    }
  }
  const std::size_t viewers = state.terminal_views.watching_devices();
  const MonoTime now = state.now();
  const KeepAwakeSetting setting = keep_awake_setting();
  const KeepAwakeMode mode = keep_awake_mode();
  const std::chrono::minutes hold(keep_awake_hold_minutes());

  auto d = state.keep_awake.lock();
  std::erase_if(d->working_since, [&](const auto& e) { return !waiting.contains(e.first); });
  for (const auto& id : waiting) d->working_since.try_emplace(id, now);
  std::size_t busy = busy_agents;
  for (const auto& [id, since] : d->working_since) busy += now - since < kWaitingCountsFor ? 1 : 0;
  d->busy = static_cast<std::uint32_t>(busy);
  d->viewers = static_cast<std::uint32_t>(viewers);
  if (busy + viewers > 0) d->last_busy = now;

  Action action;
  if (setting == KeepAwakeSetting::kOff) {
    action = Action::kOff;
  } else if (mode == KeepAwakeMode::kActivity && (!d->last_busy || now - *d->last_busy >= hold)) {
    action = Action::kIdle;
  } else {
    action = setting == KeepAwakeSetting::kOnAcOnly ? Action::kPower : Action::kAcquire;
  }

  switch (action) {
    case Action::kOff:
      release(*d);
      set_state(*d, KeepAwakeState::kOff, std::nullopt);
      return;
    case Action::kIdle:
      if (d->held) {
        release(*d);
        if (d->backend) d->backend->declare_activity();
      }
      set_state(*d, KeepAwakeState::kIdle, std::nullopt);
      d->failed_at.reset();
      return;
    case Action::kPower:
      if (!d->power_checked_at || now - *d->power_checked_at >= kPowerReadingReuse) {
        d->power = d->backend ? d->backend->power_source() : PowerSource::kUnknown;
        d->power_checked_at = now;
      }
      if (d->power == PowerSource::kBattery) {
        release(*d);
        set_state(*d, KeepAwakeState::kPaused, std::string("on-battery"));
        return;
      }
      acquire(*d, now);
      return;
    case Action::kAcquire:
      acquire(*d, now);
      return;
  }
}

std::optional<std::chrono::milliseconds> keep_awake_recheck_interval(AppState& state) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const KeepAwakeMode mode = keep_awake_mode();
  auto d = state.keep_awake.lock();
  if (d->held) return mode == KeepAwakeMode::kAlways ? milliseconds(seconds(30)) : milliseconds(seconds(1));
  switch (d->state) {
    case KeepAwakeState::kIdle:
    case KeepAwakeState::kOff:
      return std::nullopt;
    case KeepAwakeState::kPaused:
      return milliseconds(seconds(30));
    default:
      return milliseconds(seconds(60));
  }
}

}  // namespace quarlo
