#include "quarlo-desktop/src/lib/exit_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <utility>

#include "attention/watch_registry.h"
#include "foundation/reach.h"
#include "lib/spawn.h"

namespace quarlo::desktop {
namespace {

struct Launch {
  std::mutex mu;
  std::optional<std::vector<std::string>> args;
  std::map<std::string, std::string> env;
};

Launch& launch() {
  static auto* l = new Launch;
  return *l;
}

}  // namespace

void stop_remote_access_and_clear_log(DesktopServices& services) {
  if (!services.stop_remote_access()) return;
  // Emptied in place; a link there is not followed. A failure is ignored.
  const std::string path = services.cloudflared_log_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

void run_exit_path(DesktopServices& services) {
  stop_remote_access_and_clear_log(services);
  if (services.bundled_server_running()) {
    (void)::unlink(remote_status_path().c_str());
    services.clear_last_remote_status();
  }
  if (!services.stop_bundled_server() && services.service_started_by_desktop())
    (void)services.bootout_service_unit();
  kill_registered_watch_children();
}

void remember_launch(std::vector<std::string> args, std::map<std::string, std::string> env) {
  Launch& l = launch();
  std::lock_guard lock(l.mu);
  if (l.args) return;
  l.args = std::move(args);
  l.env = std::move(env);
}

Result<pid_t> start_fresh_copy() {
  SpawnOptions o;
  {
    Launch& l = launch();
    std::lock_guard lock(l.mu);
    if (!l.args) return fail("the program's start was not recorded");
    o.argv = *l.args;
    o.env = l.env;
  }
  // The running program's own file, by its path so that the copy's name
  // (and with it the window's class) stays the program's; by the link
  // itself when the file is no longer there under that path.
  std::string program = "/proc/self/exe";
  char target[4096];
  const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
  if (n > 0) {
    const std::string path(target, static_cast<std::size_t>(n));
    if (!path.ends_with(" (deleted)") && ::access(path.c_str(), X_OK) == 0) program = path;
  }
  if (o.argv.empty()) o.argv.emplace_back();
  o.argv[0] = program;
  return spawn_process(o);
}

}  // namespace quarlo::desktop
