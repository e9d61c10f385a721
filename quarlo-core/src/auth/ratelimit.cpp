#include "auth/ratelimit.h"

#include <algorithm>
#include <limits>

#include "foundation/audit.h"
#include "lib/log.h"

namespace quarlo {
namespace {

MonotonicClock or_steady(MonotonicClock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

bool locked_at(const FailureEntry& e, MonoTime now) {
  return e.lockedUntil && *e.lockedUntil > now;
}

}  // namespace

FailureLimiter::FailureLimiter(MonotonicClock clock) : clock_(or_steady(std::move(clock))) {}

void FailureLimiter::prune(MonoTime now) {
  std::erase_if(table_, [now](const auto& item) {
    const FailureEntry& e = item.second;
    if (e.lockedUntil) return *e.lockedUntil <= now;
    return now - e.windowStart > kFailureWindow;
  });
  if (table_.size() <= kMaxFailureKeys) return;
  // Still too many clients inside their windows: drop the oldest windows,
  // locked or not, so memory stays bounded under a wide attack.
  std::vector<std::pair<MonoTime, const std::string*>> order;
  order.reserve(table_.size());
  for (const auto& [key, e] : table_) order.emplace_back(e.windowStart, &key);
  const std::size_t excess = table_.size() - kMaxFailureKeys;
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                   order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> doomed;
  doomed.reserve(excess);
  for (std::size_t i = 0; i < excess; ++i) doomed.push_back(*order[i].second);
  for (const auto& key : doomed) table_.erase(key);
}

FailureCount FailureLimiter::record_failure(std::string_view key, std::uint32_t limit,
                                            std::string_view label) {
  const MonoTime now = clock_();
  FailureCount out;
  std::string line;
  {
    std::lock_guard lock(mu_);
    if (table_.size() > kMaxFailureKeys) prune(now);
    auto it = table_.find(std::string(key));
    if (it == table_.end()) {
      table_.emplace(std::string(key), FailureEntry{now, std::nullopt, 1});
      return {1, true, false};
    }
    FailureEntry& e = it->second;
    // A failure during a lockout never lifts it, even when the window that
    // led to it has passed: it counts on and moves the lockout's end.
    if (now - e.windowStart > kFailureWindow && !locked_at(e, now)) {
      e = FailureEntry{now, std::nullopt, 1};
      return {1, true, false};
    }
    if (e.count < std::numeric_limits<std::uint32_t>::max()) ++e.count;
    out.count = e.count;
    if (e.count >= limit) {
      out.locked_now = !e.lockedUntil.has_value();
      e.lockedUntil = now + kLockoutDuration;
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - e.windowStart).count();
      line = "auth lockout: " + std::string(key) + " (" + std::to_string(e.count) + " " +
             std::string(label) + " in " + std::to_string(secs) + "s)";
    }
  }
  if (!line.empty()) log_err(line);
  return out;
}

bool FailureLimiter::is_locked_out(std::string_view key) {
  const MonoTime now = clock_();
  std::lock_guard lock(mu_);
  auto it = table_.find(std::string(key));
  if (it == table_.end() || !it->second.lockedUntil) return false;
  if (*it->second.lockedUntil > now) return true;
  // The lockout has ended: the key starts again from nothing.
  table_.erase(it);
  return false;
}

void FailureLimiter::clear_failures(std::string_view key) { (void)remove_failure_entry(key); }

std::optional<FailureEntry> FailureLimiter::Locked::remove_limiter_entry(std::string_view key) {
  auto it = table_->find(std::string(key));
  if (it == table_->end()) return std::nullopt;
  FailureEntry e = it->second;
  table_->erase(it);
  return e;
}

std::optional<FailureEntry> FailureLimiter::remove_failure_entry(std::string_view key) {
  return lock().remove_limiter_entry(key);
}

std::vector<std::pair<std::string, FailureEntry>> FailureLimiter::entries() const {
  std::lock_guard lock(mu_);
  return {table_.begin(), table_.end()};
}

std::size_t FailureLimiter::size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

std::string_view path_without_query(std::string_view path) {
  return path.substr(0, path.find('?'));
}

json::Json auth_audit_detail(std::string_view key, std::string_view path, std::uint32_t failures) {
  json::Json detail = json::Json::object();
  detail["source"] = audit_source_id(key);
  detail["path"] = std::string(path_without_query(path));
  detail["failures"] = failures;
  return detail;
}

void record_auth_failure(FailureLimiter& bad_credentials, std::string_view key,
                         std::string_view path) {
  const FailureCount r =
      bad_credentials.record_failure(key, kBadCredentialLimit, kBadCredentialLabel);
  AuditKind kind;
  if (r.locked_now)
    kind = AuditKind::kAuthLockout;
  else if (r.new_window)
    kind = AuditKind::kAuthFailed;
  else
    return;
  record_audit_event("unauthenticated", "none", kind, std::nullopt,
                     auth_audit_detail(key, path, r.count));
}

NonceCache::NonceCache(MonotonicClock clock) : clock_(or_steady(std::move(clock))) {}

bool NonceCache::remember_nonce(std::string_view nonce, std::chrono::milliseconds signed_ahead) {
  std::lock_guard lock(mu_);
  const MonoTime now = clock_();
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    expiry_.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
  }
  std::string key(nonce);
  if (expiry_.contains(key)) return false;
  // A request passes the freshness test up to and including kNonceLifetime
  // past its signed time, so the nonce must outlive that instant.
  auto keep = std::max<std::chrono::steady_clock::duration>(
      kNonceLifetime, signed_ahead + kNonceLifetime + std::chrono::milliseconds(1));
  expiry_.emplace(key, now + keep);
  by_expiry_.emplace(now + keep, std::move(key));
  return true;
}

std::size_t NonceCache::size() const {
  std::lock_guard lock(mu_);
  return expiry_.size();
}

void SessionCountSnapshot::store(MonoTime at, std::size_t count) {
  std::lock_guard lock(mu_);
  value_ = SessionCount{at, count};
}

void SessionCountSnapshot::clear() {
  std::lock_guard lock(mu_);
  value_.reset();
}

std::optional<SessionCount> SessionCountSnapshot::read() const {
  std::lock_guard lock(mu_);
  return value_;
}

}  // namespace quarlo
