#include "session_backend/device_pins.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "lib/log.h"
#include "lib/session_id.h"
#include "lib/utf8.h"
#include "session_backend/native.h"
#include "session_backend/size_pins.h"

namespace quarlo {
namespace {

// The pin is in place only when the host reports exactly the list asked
// for, in the same order.
bool put_pin_in_place(const std::string& id, const std::vector<std::string>& pin) {
  if (!set_session_meta(id, MetaUpdate{MetaUpdate::Devices{pin}})) return false;
  if (!set_session_meta(id, MetaUpdate{MetaUpdate::DevicesDeny{false}})) return false;
  auto read_back = session_device_pin(id);
  return read_back && read_back->has_value() && **read_back == pin;
}

// The pin was not confirmed: close the session to every device, end it, and
// when even that fails keep refusing it in memory.
void shut_out(const std::string& id) {
  (void)set_session_meta(id, MetaUpdate{MetaUpdate::DevicesDeny{true}});
  if (kill_session(size_pins(), id)) return;
  if (kill_session(size_pins(), id)) return;
  auto alive = session_alive(id);
  if (alive && !*alive) return;
  mark_pin_failed(id);
  log_err("session " + id + ": device pin failed and the session could not be ended; refusing "
          "every device");
}

}  // namespace

std::vector<std::string> pin_list_of(const std::vector<std::string>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices)
    if (!trim_space(d).empty()) out.push_back(d);
  return out;
}

Result<StartOutcome, SessionEngineError> start_session_with_devices(const SpawnRequest& request) {
  const bool pinned = request.devices.has_value();
  if (pinned) begin_pinned_start(request.id);
  auto outcome = [&]() -> Result<StartOutcome, SessionEngineError> {
    // The host refuses blank device ids at its start; they could never be
    // admitted anyway, so the list it gets is the pin list itself.
    SpawnRequest launch = request;
    if (pinned) launch.devices = pin_list_of(*request.devices);
    if (auto launched = launch_session_host(launch); !launched)
      return fail(std::move(launched).error());
    if (pinned && !put_pin_in_place(request.id, *launch.devices)) {
      shut_out(request.id);
      return StartOutcome::kPinFailed;
    }
    // Also clears a failure mark an earlier session of this id left.
    clear_pin_refusal(request.id);
    return StartOutcome::kStarted;
  }();
  if (pinned) end_pinned_start(request.id);
  return outcome;
}

bool device_admitted_by_pin(Result<DevicePin, SessionEngineError> pin,
                            std::optional<std::string_view> device_id) {
  if (!pin) return false;
  if (!pin->has_value()) return true;
  if (!device_id) return false;
  const auto& list = **pin;
  return std::find(list.begin(), list.end(), *device_id) != list.end();
}

bool device_passes_pin(std::string_view id, std::optional<std::string_view> device_id) {
  if (session_refuses_all_devices(id)) return false;
  if (!is_valid_session_id(id)) return false;
  return device_admitted_by_pin(session_device_pin(id), device_id);
}

namespace {

using Clock = std::chrono::steady_clock;

bool decide(const CachedPin& entry, Clock::time_point now, std::optional<std::string_view> device) {
  if (entry.failures >= kPinMaxFailures) return false;
  if (entry.failing_since && now - *entry.failing_since >= kPinFailingFor) return false;
  if (!entry.pin) return false;
  return device_admitted_by_pin(*entry.pin, device);
}

}  // namespace

std::optional<bool> device_passes_pin_if_fresh(std::string_view id,
                                               std::optional<std::string_view> device_id) {
  if (session_refuses_all_devices(id)) return false;
  if (!is_valid_session_id(id)) return false;
  auto& cache = device_pin_cache();
  const auto now = Clock::now();
  std::lock_guard lock(cache.mu);
  auto it = cache.entries.find(std::string(id));
  if (it == cache.entries.end() || now - it->second.fetched_at >= kPinRefreshEvery)
    return std::nullopt;
  return decide(it->second, now, device_id);
}

bool device_passes_pin_cached(std::string_view id, std::optional<std::string_view> device_id) {
  if (session_refuses_all_devices(id)) return false;
  if (!is_valid_session_id(id)) return false;
  auto& cache = device_pin_cache();
  const auto now = Clock::now();
  const std::string key(id);
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && now - it->second.fetched_at < kPinRefreshEvery)
      return decide(it->second, now, device_id);
  }
  // The host is asked without the lock; two misses may both ask, the later
  // store wins.
  auto pin = session_device_pin(id);
  CachedPin fresh;
  {
    std::lock_guard lock(cache.mu);
    std::optional<CachedPin> old;
    if (auto it = cache.entries.find(key); it != cache.entries.end()) {
      old = std::move(it->second);
      cache.entries.erase(it);
    }
    std::erase_if(cache.entries,
                  [&](const auto& e) { return now - e.second.fetched_at >= kPinDropAfter; });
    fresh.fetched_at = now;
    if (pin) {
      fresh.pin = std::move(*pin);
    } else if (!old) {
      fresh.failing_since = now;
      fresh.failures = 1;
    } else {
      fresh.pin = std::move(old->pin);
      fresh.failing_since = old->failing_since.value_or(now);
      fresh.failures = old->failures + 1;
    }
    cache.entries.insert_or_assign(key, fresh);
  }
  return decide(fresh, now, device_id);
}

}  // namespace quarlo
