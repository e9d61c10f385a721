// UNFINISHED: the counters and the report are being built; until then these
// calls count nothing and the report task only waits for the shutdown.
#include "usage/usage.h"

#include <pthread.h>

#include "lib/fd.h"
#include "lib/log.h"
#include "lib/stop_signal.h"
#include "lib/thread.h"
#include "server/app_state.h"

namespace quarlo {

void record_usage_event(std::string_view) {}
void record_push_answer(std::string_view) {}

// UNFINISHED: no pass is made yet.
void usage_report_task(std::shared_ptr<AppState> state, UsageReportOptions) {
  while (!state->shutdown.wait_for(std::chrono::hours(1))) {
  }
}

void start_usage_report(std::shared_ptr<AppState> state) {
  auto t = start_thread("usage-report", 256 * 1024, [state] { usage_report_task(state); });
  if (!t) {
    log_err(std::string("usage: could not start the report task (") + errno_text(t.error()) + ")");
    return;
  }
  ::pthread_detach(*t);
}

}  // namespace quarlo
