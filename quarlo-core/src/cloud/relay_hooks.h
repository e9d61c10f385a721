// What the relay tunnel calls of the usage counters. UNFINISHED: that module
// is not in this tree yet; the function here is an empty stand-in that does
// nothing, to be removed when the usage counters arrive, whose declaration
// then replaces this header.
#pragma once

#include <chrono>

namespace quarlo {

// UNFINISHED: an outage between two confirmed relay connections ended.
void record_relay_reconnect(std::chrono::milliseconds outage);

}  // namespace quarlo
