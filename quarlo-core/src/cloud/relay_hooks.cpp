#include "cloud/relay_hooks.h"

namespace quarlo {

// UNFINISHED: empty until the usage counters arrive.
void record_relay_reconnect(std::chrono::milliseconds) {}

}  // namespace quarlo
