#include "quarlo-desktop/src/lib/desktop_context.h"

#include "quarlo-desktop/src/lib/desktop_paths.h"
#include "quarlo-desktop/src/lib/setup.h"

namespace quarlo::desktop {

DesktopContext desktop_context() {
  DesktopContext c;
  c.data_dir = setup_data_dir();
  if (auto paths = desktop_paths()) {
    c.home = paths->home;
    c.log_dir = paths->log_dir;
    c.support_dir = paths->app_data_dir;
  }
  c.resource_dir = program_resource_dir();
  c.shipped_program = bundled_cli_path(c.resource_dir);
  return c;
}

}  // namespace quarlo::desktop
