// Alone in its file: the X11 headers define macros (Status, None, Bool)
// that clash with the program's own names.
#include "quarlo-desktop/src/shell/x_errors.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace quarlo::desktop {

void survive_stray_x_errors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  // The outermost trap, never popped: GDK hands an error to the innermost
  // trap that covers it, so its own traps still see theirs, and this one
  // takes what none of them covers.
  gdk_x11_display_error_trap_push(display);
}

}  // namespace quarlo::desktop
