#include "quarlo-desktop/src/lib/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/thread.h"
#include "quarlo-desktop/src/lib/desktop_paths.h"

namespace quarlo::desktop {
namespace {

[[noreturn]] void stop(int status, const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

void prepare_process() {
  // The standard descriptors first: nothing may open a file before them.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  env_init();
  ::signal(SIGPIPE, SIG_IGN);
  if (!env_get_nonempty("HOME"))
    if (auto home = account_home()) env_set("HOME", *home);
}

AppContext build_context_on_thread(const std::function<AppContext()>& build) {
  std::optional<AppContext> built;
  std::string failure;
  auto thread = start_thread("app-config", kConfigThreadStack, [&] {
    try {
      built = build();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
  });
  if (!thread) stop(1, "quarlo-desktop: could not start the configuration thread: " + errno_text(thread.error()));
  ::pthread_join(*thread, nullptr);
  if (!built) stop(kConfigFailureExit, "quarlo-desktop: could not build the application configuration: " + failure);
  return std::move(*built);
}

}  // namespace quarlo::desktop
