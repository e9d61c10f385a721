// The admin client's cost: 2,000 `get_devices` calls in-process against the
// real daemon holding 100 devices (a fresh connection each, as every command
// makes), and `quarlo device list` run as a process 200 times next to
// `quarlo --version` (the cost of starting the program at all). Prints
// medians and 99th percentiles; asserts nothing.
//
//   build/release/bench/bench-admin-cli [calls=2000] [runs=200]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/admin_client.h"
#include "bench_basics.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/spawn.h"
#include "process_runs.h"

using namespace quarlo;
using namespace quarlo::bench;
using Clock = std::chrono::steady_clock;

namespace {

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 100 paired devices, each with a public key, as the daemon stores them.
void seed_devices(const std::string& data_dir) {
  std::filesystem::create_directories(data_dir);
  std::ofstream out(data_dir + "/device-keys.json");
  out << "[";
  for (int i = 0; i < 100; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%08x%08x", 0x3f9a0000 + i, i * 7919);
    out << (i ? "," : "") << R"({"id":")" << id << R"(","publicKey":")"
        << "Gb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="
        << R"(","label":"Phone )" << i
        << R"(","role":"operate","createdAt":"2026-01-02T03:04:05Z"})";
  }
  out << "]";
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  env_init();
  char tmpl[] = "/tmp/qbench-admin-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  seed_devices(home + "/.quarlo");
  const std::uint16_t port = free_port();

  auto env = env_snapshot();
  env["HOME"] = home;
  env["QUARLO_BIND_HOST"] = "127.0.0.1";
  env["PORT"] = std::to_string(port);
  env.erase("QUARLO_TOKEN");
  auto pid = bench::spawn_quiet_daemon(QUARLO_BIN, env, port);
  if (!pid) return 1;
  for (int i = 0; i < 500 && !cli::daemon_answers(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::ifstream token_file(home + "/.quarlo/token");
  std::string token;
  std::getline(token_file, token);
  cli::CliAdminClient client(port, token);
  auto first = client.get_devices();
  if (!first) {
    std::printf("get_devices: the daemon does not answer GET /admin/devices (%s)\n",
                cli::admin_error_text(first.error(), "").c_str());
  } else {
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i) {
      auto start = Clock::now();
      auto r = client.get_devices();
      ms.push_back(since_ms(start));
      if (!r || r->size() != 100) std::fprintf(stderr, "call %d: unexpected answer\n", i);
    }
    const Figures f = figures(std::move(ms));
    std::printf("get_devices (100 devices)     p50 %7.3f ms   p99 %7.3f ms   (%d calls)\n",
                f.p50_ms, f.p99_ms, calls);
  }
  const Figures version = time_runs({QUARLO_BIN, "--version"}, runs, env);
  const Figures list = time_runs({QUARLO_BIN, "device", "list"}, runs, env);
  std::printf("quarlo --version (process)    p50 %7.3f ms   p99 %7.3f ms\n", version.p50_ms,
              version.p99_ms);
  std::printf(
      "quarlo device list (process)  p50 %7.3f ms   p99 %7.3f ms   p50 over --version %+7.3f ms\n",
      list.p50_ms, list.p99_ms, list.p50_ms - version.p50_ms);

  ::kill(*pid, SIGTERM);
  wait_exit_status(*pid);
  std::filesystem::remove_all(home);
  return 0;
}
