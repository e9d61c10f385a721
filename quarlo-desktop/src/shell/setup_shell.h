// The setup sequence's shell side in GTK (setup.h holds the sequence), and
// what the status poller needs of the shell: the main window's state and
// the page's events.
//
// Threads: the setup calls the shell on the main thread. The poller asks
// the window's state from the runtime's blocking pool; the question is
// handed to the main thread and waited for, at most a few seconds (an
// answer that does not come counts as a failed query). Events go out
// without waiting.
#pragma once

#include "lib/result.h"

typedef struct _GtkApplication GtkApplication;

namespace quarlo::desktop {

// Runs the setup sequence with the program's services; its shell objects
// live until the process ends.
Status run_program_setup(GtkApplication* app);

}  // namespace quarlo::desktop
