#include "quarlo-desktop/src/lib/remote_switch.h"

#include <unistd.h>

#include "foundation/settings.h"
#include "lib/files.h"

namespace quarlo::desktop {

void set_desktop_tunnel_marker(const std::string& data_dir, bool on) {
  const std::string marker = path_join(data_dir, kTunnelMarkerName);
  if (!on) {
    (void)::unlink(marker.c_str());
    return;
  }
  if (::access(marker.c_str(), F_OK) == 0) return;
  if (!make_dirs(data_dir, 0700)) return;
  (void)write_file_atomic(marker, "1", 0600);
}

Status persist_remote_access(const std::string& data_dir, bool on) {
  if (auto saved = set_remote_switch(on); !saved) return saved;
  (void)make_dirs(data_dir, 0700);
  (void)write_file_atomic(path_join(data_dir, kRemoteMigratedName), "1", 0600);
  set_desktop_tunnel_marker(data_dir, on);
  return {};
}

}  // namespace quarlo::desktop
