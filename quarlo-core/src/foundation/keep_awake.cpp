#include "foundation/keep_awake.h"

#include "lib/numbers.h"
#include "lib/env.h"
#include "lib/utf8.h"
#include "foundation/policy.h"

namespace quarlo {
namespace {

using json::Json;

// The trimmed text of a variable that is set and valid UTF-8.
std::optional<std::string> trimmed_var(std::string_view name) {
  auto v = env_get(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return std::string(trim_space(*v));
}

}  // namespace

std::string_view keep_awake_setting_text(KeepAwakeSetting s) {
  switch (s) {
    case KeepAwakeSetting::kOn:
      return "on";
    case KeepAwakeSetting::kOff:
      return "off";
    case KeepAwakeSetting::kOnAcOnly:
      break;
  }
  return "on-ac-only";
}

std::string_view keep_awake_mode_text(KeepAwakeMode m) {
  return m == KeepAwakeMode::kAlways ? "always" : "activity";
}

std::string_view keep_awake_state_text(KeepAwakeState s) {
  switch (s) {
    case KeepAwakeState::kHolding:
      return "holding";
    case KeepAwakeState::kPaused:
      return "paused";
    case KeepAwakeState::kOff:
      return "off";
    case KeepAwakeState::kUnavailable:
      return "unavailable";
    case KeepAwakeState::kIdle:
      break;
  }
  return "idle";
}

KeepAwakeSetting keep_awake_setting() {
  auto t = trimmed_var("QUARLO_KEEP_AWAKE");
  if (t == "on") return KeepAwakeSetting::kOn;
  if (t == "off") return KeepAwakeSetting::kOff;
  return KeepAwakeSetting::kOnAcOnly;
}

KeepAwakeMode keep_awake_mode() {
  return trimmed_var("QUARLO_KEEP_AWAKE_MODE") == "always" ? KeepAwakeMode::kAlways
                                                           : KeepAwakeMode::kActivity;
}

std::uint32_t keep_awake_hold_minutes() {
  auto t = trimmed_var("QUARLO_KEEP_AWAKE_HOLD_MINUTES");
  if (!t) return kDefaultHoldMinutes;
  auto n = parse_unsigned<std::uint64_t>(*t);
  if (!n || *n < kMinHoldMinutes || *n > kMaxHoldMinutes) return kDefaultHoldMinutes;
  return static_cast<std::uint32_t>(*n);
}

KeepAwake::KeepAwake(std::unique_ptr<KeepAwakeBackend> backend) {
  data_.backend = std::move(backend);
}

void KeepAwake::stop() {
  auto d = lock();
  if (d->held && d->backend) d->backend->release();
  d->held = false;
  d->state = KeepAwakeState::kIdle;
  d->last_busy.reset();
  d->working_since.clear();
}

Json keep_awake_status_json(KeepAwake& keep_awake, MonoTime now) {
  auto setting = keep_awake_setting();
  auto mode = keep_awake_mode();
  auto hold = keep_awake_hold_minutes();

  auto d = keep_awake.lock();
  bool off = setting == KeepAwakeSetting::kOff;
  KeepAwakeState shown = off ? KeepAwakeState::kOff : d->state;
  Json status = Json::object();
  status["busy"] = d->busy;
  status["holdMinutes"] = hold;
  status["mode"] = keep_awake_mode_text(mode);
  if (!off && d->reason) status["reason"] = *d->reason;
  if (shown == KeepAwakeState::kHolding && mode == KeepAwakeMode::kActivity && d->busy == 0 &&
      d->viewers == 0 && d->last_busy) {
    auto release_at = *d->last_busy + std::chrono::minutes(hold);
    auto left = std::chrono::duration_cast<std::chrono::seconds>(release_at - now).count();
    status["releaseInSec"] = left > 0 ? left : 0;
  }
  status["setting"] = keep_awake_setting_text(setting);
  status["state"] = keep_awake_state_text(shown);
  status["viewers"] = d->viewers;
  return status;
}

Json keep_awake_status_json(KeepAwake& keep_awake) {
  return keep_awake_status_json(keep_awake, std::chrono::steady_clock::now());
}

Json keep_awake_settings_json(KeepAwake& keep_awake, bool can_edit) {
  Json locked = Json::array();
  for (const auto& key : locked_setting_keys())
    if (key.rfind("keepAwake", 0) == 0) locked.push_back(key);
  Json out = Json::object();
  out["canEdit"] = can_edit;
  out["holdMinutesRange"] = Json{{"max", kMaxHoldMinutes}, {"min", kMinHoldMinutes}};
  out["locked"] = std::move(locked);
  out["settings"] = Json{{"keepAwake", keep_awake_setting_text(keep_awake_setting())},
                         {"keepAwakeHoldMinutes", keep_awake_hold_minutes()},
                         {"keepAwakeMode", keep_awake_mode_text(keep_awake_mode())}};
  out["status"] = keep_awake_status_json(keep_awake);
  return out;
}

}  // namespace quarlo
