#include "quarlo-desktop/src/lib/desktop_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "lib/env.h"
#include "lib/files.h"
#include "quarlo-desktop/src/lib/identity.h"

namespace quarlo::desktop {

std::optional<std::string> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

namespace {

// The XDG state folder's place in the home folder when no variable sets it.
constexpr std::string_view kStateBase = ".local/state";

// The XDG base folder from `variable` when it is absolute, else `fallback`
// under the home folder.
std::string base_dir(std::string_view variable, const std::string& home, std::string_view fallback) {
  if (auto v = env_get_nonempty(variable); v && v->front() == '/') return *v;
  return path_join(home, fallback);
}

}  // namespace

std::optional<std::string> desktop_home() {
  if (auto home = env_get_nonempty("HOME")) return home;
  return account_home();
}

std::optional<DesktopPaths> desktop_paths() {
  auto home = desktop_home();
  if (!home) return std::nullopt;
  DesktopPaths p;
  p.home = *home;
  p.data_dir = path_join(*home, ".quarlo");
  p.config_dir = path_join(xdg_config_base(*home), kIdentifier);
  p.log_dir = path_join(base_dir("XDG_STATE_HOME", *home, kStateBase), kIdentifier);
  p.app_data_dir = path_join(base_dir("XDG_DATA_HOME", *home, ".local/share"), kIdentifier);
  return p;
}

std::string xdg_config_base(const std::string& home) { return base_dir("XDG_CONFIG_HOME", home, ".config"); }

std::optional<std::string> tray_icon_dir() {
  if (auto v = env_get_nonempty("XDG_RUNTIME_DIR"); v && v->front() == '/') return path_join(*v, "quarlo-desktop");
  auto home = desktop_home();
  if (!home) return std::nullopt;
  return path_join(base_dir("XDG_CACHE_HOME", *home, ".cache"), kIdentifier);
}

std::string homeless_log_dir() { return path_join(kStateBase, kIdentifier); }

std::string window_state_path(const DesktopPaths& paths) {
  return path_join(paths.config_dir, ".window-state.json");
}

}  // namespace quarlo::desktop
