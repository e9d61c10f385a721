#include "support/live_hubs.h"

#include <signal.h>

namespace quarlo::test {

bool end_live_hubs(LiveSessions& live, std::chrono::milliseconds limit) {
  for (const HubPtr& hub : live.hubs()) {
    // An ended hub's pump reaps its program: that id may be gone already.
    if (hub->has_ended()) continue;
    const pid_t child = hub_child(*hub);
    // The whole group: a shell's own children also hold the terminal open.
    if (child > 0) (void)::kill(-child, SIGKILL);
  }
  return wait_for_hub_pumps(limit);
}

}  // namespace quarlo::test
