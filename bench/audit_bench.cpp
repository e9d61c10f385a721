// The audit log's hot paths: `note_input_for_audit` from 16 threads over
// 1,000 (typist, session) pairs, next to the same calls from one thread; and
// reading a sealed day of 100,000 entries, by `read_audit_day` and by GET
// /admin/audit/<day>?limit=500 through the route table, next to reading and
// splitting the same file without opening its lines. Goals: at most 1 µs per
// keystroke call at p50 and no allocation when adding to an open burst; the
// day read and verified in under 1 s with a peak of held memory under 4
// times the file's size.
//
//   build/release/bench/bench-audit [entries=100000]
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "daemon/server.h"
#include "foundation/audit.h"
#include "foundation/audit_upkeep.h"
#include "foundation/home.h"
#include "foundation/secret_store.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/lines.h"
#include "server/app_state.h"
#include "usage/audit_input.h"

// ---- counting every heap allocation of the process ----

namespace {
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto held = g_held.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                     std::memory_order_relaxed) +
                    static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load(std::memory_order_relaxed);
  while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
  }
  return p;
}
void released(void* p) {
  if (!p) return;
  g_held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t) noexcept { released(p); }

using namespace quarlo;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-audit: %s\n", what.c_str());
  std::exit(1);
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

constexpr int kPairs = 1000;
constexpr int kThreads = 16;
constexpr int kCallsPerThread = 20000;

std::string actor_of(int pair) { return "phone-" + std::to_string(pair % 50); }
std::string session_of(int pair) { return "session-" + std::to_string(pair / 50); }

// Per-call latencies of `threads` threads typing into the pairs; the bursts
// stay open (the clock is the real one and each run lasts well under 60 s).
std::vector<double> keystrokes(PendingInputTable& table, int threads) {
  std::vector<std::vector<double>> per(threads);
  const std::string at = now_iso8601();
  std::vector<std::string> actors, sessions;
  for (int p = 0; p < kPairs; ++p) {
    actors.push_back(actor_of(p));
    sessions.push_back(session_of(p));
  }
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      per[t].reserve(kCallsPerThread);
      for (int i = 0; i < kCallsPerThread; ++i) {
        const int p = (t * 7919 + i * 31) % kPairs;
        const auto start = Clock::now();
        table.note_input_for_audit(actors[p], "full", sessions[p], 1, at);
        per[t].push_back(micros(Clock::now() - start));
      }
    });
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// A sealed day file of `n` entries in a few sessions, written in one go.
std::size_t write_day(const std::string& day, int n) {
  auto key = load_store_key();
  if (!key) die("no store key: " + key.error());
  std::string ad(kAuditSealLabel);
  ad += day;
  std::string text;
  for (int i = 0; i < n; ++i) {
    AuditEntry e;
    e.ts = day + "T12:00:00Z";
    e.actor = "phone-" + std::to_string(i % 7);
    e.role = "full";
    e.kind = AuditKind::kStdin;
    e.session = "session-" + std::to_string(i % 11);
    e.detail = json::Json{{"bytes", i % 300}};
    e.seq = static_cast<std::uint64_t>(i + 1);
    auto sealed = seal_record_with(*key, ad, json::encode(e));
    if (!sealed) die("cannot seal: " + sealed.error());
    text += *sealed;
    text += '\n';
  }
  auto dir = ensure_audit_dir();
  if (!dir) die(dir.error());
  if (auto w = write_file_atomic(path_join(*dir, day + ".jsonl"), text, 0600); !w) die(w.error());
  audit_log().set_sealed_files(true);
  return text.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  env_init();
  char tmpl[] = "/tmp/qo-bench-audit-XXXXXX";
  const char* home = ::mkdtemp(tmpl);
  if (!home) die("no temporary folder");
  env_set("HOME", home);
  env_unset("QUARLO_AUDIT");

  // ---- keystrokes ----
  {
    PendingInputTable table;
    auto one = keystrokes(table, 1);
    auto many = keystrokes(table, kThreads);
    // Every burst is open now: count what adding to one allocates.
    const std::string at = now_iso8601();
    const std::string actor = actor_of(3), session = session_of(3);
    const auto before = g_allocations.load();
    for (int i = 0; i < 10000; ++i) table.note_input_for_audit(actor, "full", session, 1, at);
    const auto allocations = g_allocations.load() - before;
    std::printf("note_input_for_audit, %d pairs:\n", kPairs);
    std::printf("  1 thread:   p50 %.3f us  p99 %.3f us\n", percentile(one, 0.5),
                percentile(one, 0.99));
    std::printf("  %d threads: p50 %.3f us  p99 %.3f us  (p50 ratio to 1 thread %.1f; goal p50 <= 1 us)\n",
                kThreads, percentile(many, 0.5), percentile(many, 0.99),
                percentile(many, 0.5) / std::max(percentile(one, 0.5), 1e-9));
    std::printf("  allocations per call on an open burst: %.4f (goal 0)\n",
                static_cast<double>(allocations) / 10000.0);
    table.flush_pending_input_audit();
  }

  // ---- a day of entries ----
  const std::string day = "2026-03-01";
  const std::size_t size = write_day(day, entries);
  std::printf("a sealed day of %d entries, %.1f MiB:\n", entries,
              static_cast<double>(size) / (1 << 20));
  {
    const auto start = Clock::now();
    auto text = read_file(path_join(audit_dir(), day + ".jsonl"));
    std::size_t lines = 0;
    if (text && *text) for_each_line(**text, [&](std::string_view) { ++lines; });
    std::printf("  reference, read and split only: %.1f ms (%zu lines)\n",
                micros(Clock::now() - start) / 1000, lines);
  }
  {
    const auto held = g_held.load();
    g_peak.store(held);
    const auto start = Clock::now();
    AuditDay d = read_audit_day(day, 500, std::nullopt);
    const double ms = micros(Clock::now() - start) / 1000;
    const double peak = static_cast<double>(g_peak.load() - held);
    std::printf("  read_audit_day, limit 500: %.1f ms (goal < 1000), %llu entries, %zu kept, "
                "peak held %.1f MiB = %.2f x the file (goal < 4)\n",
                ms, static_cast<unsigned long long>(d.total), d.entries.size(), peak / (1 << 20),
                peak / static_cast<double>(size));
    if (d.unreadable || d.missing || d.repeated) die("the day did not verify");
  }
  {
    auto state = std::make_shared<AppState>("bench-admin-token-0123456789", DeviceTable{});
    Router router = build_router(state);
    Request req;
    req.method = "GET";
    req.target = "/admin/audit/" + day + "?limit=500";
    req.peer = PeerAddress::v4({127, 0, 0, 1});
    req.headers.add("authorization", "Bearer bench-admin-token-0123456789");
    const auto start = Clock::now();
    HttpResponse r = router.handle(req);
    const double ms = micros(Clock::now() - start) / 1000;
    if (r.status != 200) die("GET answered " + std::to_string(r.status) + ": " + r.body);
    std::printf("  GET /admin/audit/<day>?limit=500: %.1f ms, %zu bytes answered\n", ms,
                r.body.size());
  }
  std::filesystem::remove_all(home);
  return 0;
}
