// Handing work to the GTK main thread from any thread. The work runs later
// on the main loop, in the order it was handed over.
#pragma once

#include <chrono>
#include <functional>

namespace quarlo::desktop {

void post_to_main(std::function<void()> work);

// Runs `work` on the main thread and waits for it, at most `limit`. On the
// main thread itself it runs at once. False when it did not run in time
// (the loop is busy or no longer runs): it may still run later, so it must
// hold what it touches by value.
bool run_on_main_and_wait(std::function<void()> work, std::chrono::milliseconds limit);

}  // namespace quarlo::desktop
