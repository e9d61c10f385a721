#include "support/live_hubs.h"

namespace quarlo::test {

bool end_live_hubs(LiveSessions& live, std::chrono::milliseconds limit) {
  return quarlo::end_live_hubs(live, limit);
}

}  // namespace quarlo::test
