// Session statistics: `stats_note_input` on its throttled path (input into
// a session counted less than a minute ago) from 8 threads, next to the
// same from one thread; a session start with 500 records in the list (one
// whole write of stats.json), next to writing the same bytes with
// write_file_atomic alone; and GET /stats through the route table with 500
// records. Goals: under 0.5 µs per throttled call, a start under 5 ms at
// p99, GET /stats under 5 ms at p50.
//
//   build/release/bench/bench-stats [starts=200]
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include "auth/credentials.h"
#include "daemon/server.h"
#include "lib/encoding.h"
#include "foundation/home.h"
#include "lib/env.h"
#include "lib/files.h"
#include "server/app_state.h"
#include "usage/stats.h"
#include "usage/stats_routes.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-stats: %s\n", what.c_str());
  std::exit(1);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

constexpr int kThreads = 8;
constexpr int kCalls = 200000;
constexpr int kSessions = 64;

// Cores this process may run on (taskset narrows them).
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Wall time per throttled call with `threads` threads: the run's time over
// the calls one thread makes. With more threads than cores the threads take
// turns, so this grows with the ratio even when a call costs the same.
double throttled(SessionStats& stats, int threads) {
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&stats, t] {
      const std::string id = "s" + std::to_string(t % kSessions);
      for (int i = 0; i < kCalls; ++i) stats.stats_note_input(id);
    });
  for (auto& t : ts) t.join();
  return micros(Clock::now() - start) * threads / (static_cast<double>(kCalls) * threads);
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 200;
  env_init();
  char tmpl[] = "/tmp/qo-bench-stats-XXXXXX";
  const char* home = ::mkdtemp(tmpl);
  if (!home) die("no temporary folder");
  env_set("HOME", home);
  env_unset("QUARLO_STATS_MAX");
  if (auto made = ensure_data_dir(); !made) die(made.error());

  SessionStats& stats = session_stats();
  for (int i = 0; i < 500; ++i)
    stats.stats_record_session_start("s" + std::to_string(i), i % 3 ? "shell" : "claude",
                                     now_iso8601());
  // Every session counted once, so the calls below are all throttled.
  for (int i = 0; i < kSessions; ++i) stats.stats_note_input("s" + std::to_string(i + 436));
  for (int i = 0; i < kSessions; ++i) stats.stats_note_input("s" + std::to_string(i));

  const double one = throttled(stats, 1);
  const double many = throttled(stats, kThreads);
  std::printf("stats_note_input, throttled:\n");
  std::printf("  1 thread:  %.3f us per call\n", one);
  // What a call costs in core time: the cores busy for the run's time,
  // over every call made (8 threads on 2 cores take turns on them).
  const int cores = std::min(usable_cores(), kThreads);
  const double core_time = many * cores / kThreads;
  std::printf("  %d threads: %.3f us per call in wall time (ratio %.1f), on %d cores %.3f us of "
              "core time per call (goal < 0.5 us: %s)\n",
              kThreads, many, many / std::max(one, 1e-9), cores, core_time,
              core_time < 0.5 ? "met" : "MISSED");

  std::vector<double> start_times, reference;
  const std::string file = data_file("stats.json");
  for (int i = 0; i < starts; ++i) {
    auto t0 = Clock::now();
    stats.stats_record_session_start("n" + std::to_string(i), "shell", now_iso8601());
    start_times.push_back(micros(Clock::now() - t0) / 1000);
    auto text = read_file(file);
    if (!text || !*text) die("stats.json is missing");
    auto t1 = Clock::now();
    if (auto w = write_file_atomic(file + ".copy", **text, 0600); !w) die(w.error());
    reference.push_back(micros(Clock::now() - t1) / 1000);
  }
  std::printf("a session start with 500 records (%d starts):\n", starts);
  std::printf("  p50 %.2f ms  p99 %.2f ms (goal p99 < 5 ms)\n", percentile(start_times, 0.5),
              percentile(start_times, 0.99));
  std::printf("  reference, the same bytes by write_file_atomic alone: p50 %.2f ms  p99 %.2f ms\n",
              percentile(reference, 0.5), percentile(reference, 0.99));

  // A paired phone that signs its requests, as every GET /stats is.
  if (::sodium_init() < 0) die("libsodium");
  Bytes pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
  ::crypto_sign_keypair(pk.data(), sk.data());
  DeviceTable devices;
  DeviceRecord phone;
  phone.id = "phone-1";
  phone.createdAt = "2026-01-01T00:00:00Z";
  phone.publicKey = base64_encode(pk);
  devices.devices[phone.id] = phone;
  auto state = std::make_shared<AppState>("bench-admin-token-0123456789", std::move(devices));
  Router router = build_router(state);
  std::vector<double> route_times, reply_times;
  for (int i = 0; i < 200; ++i) {
    const std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    const std::string nonce = "bench-nonce-" + std::to_string(i);
    const std::string message = signature_message("GET", "/stats", ts, nonce);
    Bytes sig(crypto_sign_BYTES);
    ::crypto_sign_detached(sig.data(), nullptr,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           sk.data());
    Request req;
    req.method = "GET";
    req.target = "/stats";
    req.peer = PeerAddress::v4({192, 168, 1, 20});
    req.headers.add("x-device-id", phone.id);
    req.headers.add("x-timestamp", ts);
    req.headers.add("x-nonce", nonce);
    req.headers.add("x-signature", base64_encode(sig));
    auto t0 = Clock::now();
    HttpResponse r = router.handle(req);
    route_times.push_back(micros(Clock::now() - t0) / 1000);
    if (r.status != 200) die("GET /stats answered " + std::to_string(r.status) + ": " + r.body);
    auto t1 = Clock::now();
    auto body = json::dump(stats_reply_json(stats.stats_summary(static_cast<std::int64_t>(unix_ms_now()))));
    reply_times.push_back(micros(Clock::now() - t1) / 1000);
  }
  std::printf("GET /stats with 500 records: p50 %.2f ms (goal < 5 ms)\n",
              percentile(route_times, 0.5));
  std::printf("  of which the summary and its reply: p50 %.2f ms\n", percentile(reply_times, 0.5));
  std::filesystem::remove_all(home);
  std::printf("bench-stats: started no process\n");
  return 0;
}
