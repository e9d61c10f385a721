// Teardown for tests that open output hubs with programs of their own: a
// hub's threads run detached and hold on until its program's output ends,
// so a fixture ends every program and waits for those threads before what
// they use (the HOME, the stand-in session management) goes away.
#pragma once

#include <chrono>

#include "live/hub.h"

namespace quarlo::test {

// Kills the process group of every running hub's program in `live`, then
// waits until every hub thread of the process has ended; false when they
// had not within `limit`.
bool end_live_hubs(LiveSessions& live,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quarlo::test
