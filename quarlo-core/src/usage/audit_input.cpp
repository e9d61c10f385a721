#include "usage/audit_input.h"

#include "foundation/audit.h"
#include "lib/json_record.h"

namespace quarlo {

PendingInputTable::PendingInputTable(MonotonicClock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void PendingInputTable::note_input_for_audit(std::string_view actor, std::string_view role,
                                             std::string_view session, std::uint64_t bytes,
                                             std::string_view at) {
  if (!audit_enabled()) return;
  const MonoTime now = clock_();
  Taken closed;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(std::pair{actor, session});
    if (it == pending_.end()) {
      PendingInput fresh{std::string(role), std::string(at), now, now, 0};
      it = pending_.emplace(Key{std::string(actor), std::string(session)}, std::move(fresh)).first;
    }
    it->second.bytes += bytes;
    it->second.last = now;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.first) >=
        kInputBurstMaxAge) {
      auto burst = take_pending_input_audit(actor, session);
      closed.emplace_back(Key{std::string(actor), std::string(session)}, std::move(*burst));
      ++writing_;
    }
  }
  write_taken(closed);
}

std::optional<PendingInput> PendingInputTable::take_pending_input_audit(std::string_view actor,
                                                                        std::string_view session) {
  auto it = pending_.find(std::pair{actor, session});
  if (it == pending_.end()) return std::nullopt;
  PendingInput p = std::move(it->second);
  pending_.erase(it);
  return p;
}

template <class Pred>
PendingInputTable::Taken PendingInputTable::take_if(Pred pred) {
  Taken taken;
  std::lock_guard lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (pred(it->first, it->second)) {
      auto node = pending_.extract(it++);
      taken.emplace_back(std::move(node.key()), std::move(node.mapped()));
    } else {
      ++it;
    }
  }
  writing_ += taken.size();
  return taken;
}

void PendingInputTable::write_taken(const Taken& taken) {
  if (taken.empty()) return;
  for (const auto& [key, burst] : taken) write_input_audit_entry(key.actor, key.session, burst);
  {
    std::lock_guard lock(mu_);
    writing_ -= taken.size();
  }
  written_.notify_all();
}

void PendingInputTable::flush_session_input_audit(std::string_view session) {
  write_taken(take_if([&](const Key& k, const PendingInput&) { return k.session == session; }));
}

void PendingInputTable::flush_actor_input_audit(std::string_view actor) {
  write_taken(take_if([&](const Key& k, const PendingInput&) { return k.actor == actor; }));
}

void PendingInputTable::flush_idle_input_audit() {
  const MonoTime now = clock_();
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  write_taken(take_if([&](const Key&, const PendingInput& p) {
    // Whole seconds, as the limits are stated.
    return duration_cast<seconds>(now - p.last) > kInputBurstIdle ||
           duration_cast<seconds>(now - p.first) >= kInputBurstMaxAge;
  }));
}

void PendingInputTable::flush_pending_input_audit() {
  write_taken(take_if([](const Key&, const PendingInput&) { return true; }));
  // A burst another thread took out is written by that thread; the process
  // ends right after this, so wait until it is on disk.
  std::unique_lock lock(mu_);
  written_.wait_for(lock, kFlushWait, [this] { return writing_ == 0; });
}

std::size_t PendingInputTable::size() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::optional<PendingInput> PendingInputTable::peek(std::string_view actor,
                                                    std::string_view session) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(std::pair{actor, session});
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

void write_input_audit_entry(std::string_view actor, std::string_view session,
                             const PendingInput& burst) {
  record_audit_event(actor, burst.role, AuditKind::kStdin, std::string(session),
                     json::Json{{"bytes", burst.bytes}}, burst.started);
}

PendingInputTable& pending_input_audit() {
  // Never destroyed: a connection's end may flush while the process exits.
  static PendingInputTable* table = new PendingInputTable();
  return *table;
}

void note_input_for_audit(std::string_view actor, std::string_view role, std::string_view session,
                          std::uint64_t bytes, std::string_view at) {
  pending_input_audit().note_input_for_audit(actor, role, session, bytes, at);
}
void flush_session_input_audit(std::string_view session) {
  pending_input_audit().flush_session_input_audit(session);
}
void flush_actor_input_audit(std::string_view actor) {
  pending_input_audit().flush_actor_input_audit(actor);
}
void flush_idle_input_audit() { pending_input_audit().flush_idle_input_audit(); }
void flush_pending_input_audit() { pending_input_audit().flush_pending_input_audit(); }

}  // namespace quarlo
