// X errors that reach no trap of the toolkit's own: ignored, instead of
// GDK's default of ending the process. A window destroyed under the program
// by another client leaves requests in flight for it, and their errors must
// not end the program before its exit path has run. Main thread, once,
// after the display is open; nothing on other displays.
#pragma once

namespace quarlo::desktop {

void survive_stray_x_errors();

}  // namespace quarlo::desktop
