// Handing work to the GTK main thread from any thread. The work runs later
// on the main loop, in the order it was handed over.
#pragma once

#include <functional>

namespace quarlo::desktop {

void post_to_main(std::function<void()> work);

}  // namespace quarlo::desktop
