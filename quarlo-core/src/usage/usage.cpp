// UNFINISHED: usage counters are not built yet; this is their seam.
#include "usage/usage.h"

namespace quarlo {

void record_usage_event(std::string_view) {}
void record_push_answer(std::string_view) {}

}  // namespace quarlo
