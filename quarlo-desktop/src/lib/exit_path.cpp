#include "quarlo-desktop/src/lib/exit_path.h"

#include "lib/files.h"

namespace quarlo::desktop {

void stop_remote_access_and_clear_log(DesktopServices& services) {
  if (!services.stop_remote_access()) return;
  (void)write_file_atomic(services.cloudflared_log_path(), "", 0600);
}

}  // namespace quarlo::desktop
