#include "server/terminal_views.h"

#include <algorithm>

namespace quarlo {

void TerminalViews::put(std::uint64_t connection, TerminalView view) {
  std::lock_guard lock(mu_);
  views_.insert_or_assign(connection, std::move(view));
}

bool TerminalViews::remove(std::uint64_t connection) {
  std::lock_guard lock(mu_);
  auto it = views_.find(connection);
  if (it == views_.end()) return false;
  const bool had_device = it->second.device_id.has_value();
  views_.erase(it);
  return had_device;
}

std::size_t TerminalViews::watching_devices() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(
      views_.begin(), views_.end(), [](const auto& v) { return v.second.device_id.has_value(); }));
}

std::optional<TerminalView> TerminalViews::find(std::uint64_t connection) const {
  std::lock_guard lock(mu_);
  auto it = views_.find(connection);
  if (it == views_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quarlo
