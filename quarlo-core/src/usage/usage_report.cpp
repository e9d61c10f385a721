// The daily usage report: each finished, unsent day of the last seven goes
// to the cloud in one request; the days the cloud accepted are marked sent,
// and older days are dropped while the computer is linked. The task writes
// no log lines: the report is a background courtesy, not something the user
// has to watch.
#include <pthread.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/cloud_link.h"
#include "lib/cloud_http.h"
#include "lib/fd.h"
#include "lib/json_record.h"
#include "lib/log.h"
#include "lib/stop_signal.h"
#include "lib/thread.h"
#include "lib/version.h"
#include "server/app_state.h"
#include "usage/push_times.h"
#include "usage/usage.h"

namespace quarlo {
namespace {

constexpr std::chrono::seconds kReportTimeout{20};
constexpr std::string_view kReportPath = "/api/usage/daily";
constexpr std::size_t kReportStack = 256 * 1024;
// The counts the cloud knows; other names in a day stay local.
constexpr std::string_view kReportedCounts[] = {"feedback_sent", "preview_opened",
                                                "quick_approve_used", "relay_reconnects",
                                                "terminal_opened"};

json::OrderedJson bucket_array(const UsageBuckets& b) {
  json::OrderedJson a = json::OrderedJson::array();
  for (std::uint64_t n : b) a.push_back(n);
  return a;
}

std::string report_body(const std::string& day, const UsageDay& d) {
  json::OrderedJson counts = json::OrderedJson::object();
  for (std::string_view name : kReportedCounts) {
    auto it = d.counts.find(name);
    counts[std::string(name)] = it == d.counts.end() ? std::uint64_t{0} : it->second;
  }
  json::OrderedJson body = json::OrderedJson::object();
  body["day"] = day;
  body["version"] = kVersion;
  body["counts"] = std::move(counts);
  body["push_answer_buckets"] = bucket_array(d.push_answer_buckets);
  body["reconnect_buckets"] = bucket_array(d.reconnect_buckets);
  return json::dump(body);
}

// 2xx and 400 accept a day (a 400 would be refused again every hour), 401
// ends the pass, anything else leaves the day for a later pass.
enum class ReportAnswer { kAccepted, kRefusedToken, kLater };

ReportAnswer classify(long status) {
  if ((status >= 200 && status <= 299) || status == 400) return ReportAnswer::kAccepted;
  if (status == 401) return ReportAnswer::kRefusedToken;
  return ReportAnswer::kLater;
}

}  // namespace

void usage_report_pass(UsageStore& store, const StopSignal& stop) {
  if (!usage_report_enabled()) return;
  const auto link = load_cloud_link();
  if (!link) return;  // nothing is pruned or sent while not linked
  const std::string today = store.today();
  const std::string cutoff = usage_day_before(today, 6);
  if (!usage_report_enabled()) return;

  std::vector<std::pair<std::string, UsageDay>> due;
  store.update([&](UsageStoreData& s) {
    const auto keep = s.days.lower_bound(cutoff);
    const bool pruned = keep != s.days.begin();
    s.days.erase(s.days.begin(), keep);
    // Today is never sent before it is over.
    for (auto it = s.days.begin(); it != s.days.end() && it->first < today; ++it)
      if (!it->second.sent) due.emplace_back(it->first, it->second);
    return pruned;
  });
  if (due.empty()) return;

  const std::string url = cloud_base_url() + std::string(kReportPath);
  for (const auto& [day, counts] : due) {
    if (stop.is_set() || !usage_report_enabled()) return;
    CloudRequest request;
    request.method = CloudMethod::kPost;
    request.url = url;
    request.bearer = link->token;
    request.json_body = report_body(day, counts);
    request.timeout = kReportTimeout;
    // The daemon's stop must not wait for a slow cloud.
    request.abandon = [&stop] { return stop.is_set(); };
    auto reply = cloud_request(request);
    if (!reply) continue;  // no answer: offered again at a later pass
    switch (classify(reply->status)) {
      case ReportAnswer::kAccepted:
        store.update([&day = day](UsageStoreData& s) {
          auto it = s.days.find(day);
          if (it == s.days.end()) return false;
          it->second.sent = true;
          return true;
        });
        break;
      case ReportAnswer::kRefusedToken:
        return;
      case ReportAnswer::kLater:
        break;
    }
  }
}

void usage_report_task(std::shared_ptr<AppState> state, UsageReportOptions options) {
  if (!options.monotonic) options.monotonic = [] { return std::chrono::steady_clock::now(); };
  UsageStore& store = options.store ? *options.store : usage_store();
  const StopSignal& stop = state->shutdown;
  MonoTime next = options.monotonic() + options.first_delay;
  while (!stop.is_set()) {
    const MonoTime now = options.monotonic();
    if (now < next) {
      if (stop.wait_for(next - now)) return;
      continue;
    }
    usage_report_pass(store, stop);
    next += options.period;
    // A pass that overran starts the next one at once; passes never overlap.
    if (next < options.monotonic()) next = options.monotonic();
  }
}

std::shared_future<void> start_usage_report(std::shared_ptr<AppState> state) {
  auto t = start_awaitable_thread("usage-report", kReportStack,
                                  [state] { usage_report_task(state); });
  if (!t) {
    log_err(std::string("usage: could not start the report task (") + errno_text(t.error()) + ")");
    return ready_future();
  }
  return *t;
}

}  // namespace quarlo
