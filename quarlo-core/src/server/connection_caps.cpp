#include "server/connection_caps.h"

namespace quarlo {

std::unique_ptr<ConnectionCaps::Lease> ConnectionCaps::admit(const PeerAddress& peer) {
  std::lock_guard lock(mu_);
  std::string address = peer.to_string();
  const bool exempt = is_loopback_peer(peer);
  auto known = per_address_.find(address);
  const std::size_t held = known == per_address_.end() ? 0 : known->second;
  if (!exempt && held >= limits_.per_address) return nullptr;
  if (slots_.size() >= limits_.total) {
    if (held >= limits_.per_address) return nullptr;
    Slot* victim = nullptr;
    bool victim_over = false;
    for (const auto& [n, s] : slots_) {
      if (!s->idle || s->evicting || !s->give_way) continue;
      auto count = per_address_.find(s->address);
      const bool over = count != per_address_.end() && count->second > limits_.per_address;
      if (!victim || (over && !victim_over) ||
          (over == victim_over && s->idle_since < victim->idle_since)) {
        victim = s.get();
        victim_over = over;
      }
    }
    if (!victim) return nullptr;
    // It leaves once its own executor closes it; its place is counted until
    // then, so the total may be passed by the few being closed.
    victim->evicting = true;
    victim->give_way();
  }
  auto slot = std::make_shared<Slot>();
  slot->number = next_++;
  slot->address = address;
  slot->exempt = exempt;
  slots_.emplace(slot->number, slot);
  ++per_address_[std::move(address)];
  return std::make_unique<Lease>(*this, std::move(slot));
}

void ConnectionCaps::release(const Slot& slot) {
  std::lock_guard lock(mu_);
  auto it = per_address_.find(slot.address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  slots_.erase(slot.number);
}

void ConnectionCaps::set_idle(Slot& slot, bool idle) {
  std::lock_guard lock(mu_);
  slot.idle = idle;
  slot.evicting = false;
  if (idle) slot.idle_since = std::chrono::steady_clock::now();
}

std::size_t ConnectionCaps::open() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

std::size_t ConnectionCaps::idle() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [number, slot] : slots_) n += slot->idle ? 1 : 0;
  return n;
}

std::size_t ConnectionCaps::open_from(const PeerAddress& peer) const {
  std::lock_guard lock(mu_);
  auto it = per_address_.find(peer.to_string());
  return it == per_address_.end() ? 0 : it->second;
}

}  // namespace quarlo
