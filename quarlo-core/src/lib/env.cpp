#include "lib/env.h"

#include <mutex>

extern char** environ;

namespace quarlo {
namespace {

struct Overlay {
  std::mutex mu;
  bool ready = false;
  std::map<std::string, std::string, std::less<>> vars;
};

Overlay& overlay() {
  // Never destroyed: a detached thread still reading a setting while the
  // process exits must not find the map already freed.
  static Overlay* o = new Overlay;
  return *o;
}

void load_locked(Overlay& o) {
  if (o.ready) return;
  o.ready = true;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first definition wins, as getenv would see it.
    o.vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
}

}  // namespace

void env_init() {
  auto& o = overlay();
  std::lock_guard lk(o.mu);
  load_locked(o);
}

std::optional<std::string> env_get(std::string_view name) {
  auto& o = overlay();
  std::lock_guard lk(o.mu);
  load_locked(o);
  auto it = o.vars.find(name);
  if (it == o.vars.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> env_get_nonempty(std::string_view name) {
  auto v = env_get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

void env_set(std::string_view name, std::string_view value) {
  auto& o = overlay();
  std::lock_guard lk(o.mu);
  load_locked(o);
  o.vars.insert_or_assign(std::string(name), std::string(value));
}

void env_unset(std::string_view name) {
  auto& o = overlay();
  std::lock_guard lk(o.mu);
  load_locked(o);
  auto it = o.vars.find(name);
  if (it != o.vars.end()) o.vars.erase(it);
}

std::map<std::string, std::string> env_snapshot() {
  auto& o = overlay();
  std::lock_guard lk(o.mu);
  load_locked(o);
  return std::map<std::string, std::string>(o.vars.begin(), o.vars.end());
}

std::vector<std::string> env_block(const std::map<std::string, std::string>& vars) {
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace quarlo
