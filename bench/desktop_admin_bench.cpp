// The desktop's admin client against its in-process daemon: the page's
// `admin_status` command 2,000 times (token and config.json read, the
// listener's owner checked, one fresh connection, the reply read and
// written back), with p50, p99 and the resident memory after the first 100
// calls and at the end; against a reference of the bare loopback exchange
// of the same request, measured in the same run. Build it in release; a
// temporary HOME, a free loopback port.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop_stand.h"
#include "foundation/token.h"
#include "lib/loopback_http.h"
#include "quarlo-desktop/src/lib/admin/admin_client.h"
#include "quarlo-desktop/src/lib/admin/admin_commands.h"
#include "quarlo-desktop/src/lib/bundled_server.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "relay_measure.h"

namespace quarlo::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCalls = 2000;
constexpr int kWarmCalls = 100;

struct Figures {
  double p50 = 0;
  double p99 = 0;
};

Figures figures(const std::vector<double>& ms) {
  return {relay_bench::percentile(ms, 0.50), relay_bench::percentile(ms, 0.99)};
}

int run() {
  const DesktopStand stand("desktop-admin-bench");
  stand.start();
  auto services = desktop::make_builtin_services();

  std::vector<double> command_ms;
  long rss_warm = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = Clock::now();
    auto reply = desktop::admin_status(*services);
    command_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!reply) die("admin_status failed: " + desktop::admin_error_to_json(reply.error()));
    if (i + 1 == kWarmCalls) rss_warm = relay_bench::rss_kb();
  }
  const long rss_end = relay_bench::rss_kb();

  // The reference: the same request, nothing read or checked around it.
  LoopbackRequest request;
  request.target = "/admin/status";
  request.headers.emplace_back("Authorization", "Bearer " + admin_token());
  std::vector<double> bare_ms;
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = Clock::now();
    auto reply = loopback_exchange(stand.port, request, std::chrono::milliseconds(4000));
    bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (reply.kind != LoopbackReply::Kind::kAnswered || reply.status != 200) die("the bare exchange failed");
  }

  const Figures command = figures(command_ms), bare = figures(bare_ms);
  std::printf("admin_status x%d: p50 %.3f ms, p99 %.3f ms (goal p99 < 3 ms)\n", kCalls, command.p50, command.p99);
  std::printf("bare loopback exchange x%d: p50 %.3f ms, p99 %.3f ms; ratio p50 %.2f, p99 %.2f\n", kCalls, bare.p50,
              bare.p99, command.p50 / bare.p50, command.p99 / bare.p99);
  std::printf("RSS after %d calls %ld KiB, after %d %ld KiB: %+ld KiB (goal within 1024)\n", kWarmCalls, rss_warm,
              kCalls, rss_end, rss_end - rss_warm);

  (void)desktop::stop_bundled_server();
  if (!desktop::wait_for_stopped_server(std::chrono::seconds(30))) die("the server did not end");
  stand.remove();
  return 0;
}

}  // namespace
}  // namespace quarlo::bench

int main() { return quarlo::bench::run(); }
