#include "usage/audit_retention.h"

#include <pthread.h>

#include <string>

#include "foundation/audit_upkeep.h"
#include "foundation/home.h"
#include "lib/fd.h"
#include "lib/log.h"
#include "lib/stop_signal.h"
#include "lib/thread.h"
#include "server/app_state.h"
#include "usage/audit_input.h"

namespace quarlo {
namespace {

constexpr std::size_t kRetentionStack = 256 * 1024;

}  // namespace

void audit_retention_pass(bool due, PendingInputTable& input) {
  input.flush_idle_input_audit();
  record_key_reset();
  if (!due) return;
  // Only the start-up prune names the removed days.
  (void)prune_audit_days(now_iso8601().substr(0, 10), audit_retention_days());
}

void audit_retention_loop(const StopSignal& shutdown, AuditRetentionOptions options) {
  if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
  PendingInputTable& input = options.input ? *options.input : pending_input_audit();
  MonoTime mark = options.clock();
  // The first tick completes at once.
  while (true) {
    const MonoTime now = options.clock();
    bool due = false;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - mark) > kAuditPruneAfter) {
      mark = now;
      due = true;
    }
    audit_retention_pass(due, input);
    if (shutdown.wait_for(options.tick)) break;
  }
  input.flush_pending_input_audit();
}

std::shared_future<void> start_audit_retention(std::shared_ptr<AppState> state) {
  auto t = start_awaitable_thread("audit-retain", kRetentionStack,
                                  [state] { audit_retention_loop(state->shutdown); });
  if (!t) {
    log_err(std::string("audit: could not start the retention task (") + errno_text(t.error()) +
            ")");
    return ready_future();
  }
  return *t;
}

}  // namespace quarlo
