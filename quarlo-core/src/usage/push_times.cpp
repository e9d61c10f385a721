#include "usage/push_times.h"

#include <map>
#include <mutex>
#include <string>

#include "lib/env.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

struct Register {
  std::mutex mu;
  std::map<std::string, MonoTime, std::less<>> sent;
};

Register& push_register() {
  // Never destroyed: dispatches may still run while the process ends.
  static auto* const r = new Register;
  return *r;
}

}  // namespace

bool usage_report_enabled() {
  auto v = env_get("QUARLO_USAGE_REPORT");
  if (!v || !is_valid_utf8(*v)) return true;
  auto t = trim_space(*v);
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

void note_push_sent(std::string_view session_id, MonoTime now) {
  auto& r = push_register();
  std::lock_guard lock(r.mu);
  if (auto it = r.sent.find(session_id); it != r.sent.end()) {
    it->second = now;
  } else if (r.sent.size() < kMaxPushSessions) {
    r.sent.emplace(std::string(session_id), now);
  }
}

std::optional<MonoTime> take_push_sent(std::string_view session_id) {
  auto& r = push_register();
  std::lock_guard lock(r.mu);
  auto it = r.sent.find(session_id);
  if (it == r.sent.end()) return std::nullopt;
  MonoTime t = it->second;
  r.sent.erase(it);
  return t;
}

void forget_push_sent(std::string_view session_id) { (void)take_push_sent(session_id); }

std::optional<MonoTime> push_sent_at(std::string_view session_id) {
  auto& r = push_register();
  std::lock_guard lock(r.mu);
  auto it = r.sent.find(session_id);
  if (it == r.sent.end()) return std::nullopt;
  return it->second;
}

std::size_t push_sent_count() {
  auto& r = push_register();
  std::lock_guard lock(r.mu);
  return r.sent.size();
}

}  // namespace quarlo
