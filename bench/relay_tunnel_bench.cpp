// The relay tunnel in this process against the tests' fake hub on loopback,
// figures printed, nothing asserted:
//
// - GET /health round trips through the tunnel and the daemon's own route
//   table, p50 and p99, next to direct HTTP requests in the same run;
// - a streamed answer of a large body (a loopback target that answers any
//   request with it), MB/s at the hub;
// - a hub that stops reading while 1 GB is offered: resident memory before
//   and after (the bounded queues should hold it flat);
// - an idle confirmed tunnel with the real ping interval: CPU time used;
// - a real daemon, remote access on and its tunnel confirmed, idle: the
//   daemon's CPU time (every supervisor pass reads config.json, the link
//   and the two tunnel secrets). Needs a build with the test hooks, which
//   point the daemon's cloud, and so its relay, at the fake hub.
//
// - a file of a real daemon's session downloaded in 1 MiB pieces through the
//   tunnel, next to the same pieces fetched directly (in turn, medians of 5).
//
//   build/release/bench/bench-relay-tunnel [requests [megabytes [idle seconds [download MiB]]]]
//   (default 2000, 100, 60, 64)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_basics.h"
#include "download_measure.h"
#include "cloud/relay_tunnel.h"
#include "foundation/cloud_link.h"
#include "foundation/home.h"
#include "foundation/secret_store.h"
#include "lib/blocking_pool.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/spawn.h"
#include "relay_measure.h"
#include "session_paths.h"
#include "support/fake_relay_hub.h"
#include "support/in_process_daemon.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using relay_bench::BulkServer;
using relay_bench::percentile;
using relay_bench::rss_kb;

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One tunnel on a loop of its own, confirmed by the hub.
struct Tunnel {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  BlockingPool pool;
  std::pair<ReachSender, ReachReceiver> channel = reach_channel();
  std::optional<RelayTunnelHandle> handle;
  std::shared_ptr<test::FakeRelayHub::Connection> conn;

  Tunnel(test::FakeRelayHub& hub, std::uint16_t port, bool stream) {
    thread = std::thread([this] { io.run(); });
    RelayTunnelInputs in;
    in.url = hub.base_url();
    in.token = "bench";
    in.port = port;
    in.connected = std::make_shared<std::atomic<bool>>(false);
    in.hooks = default_relay_hooks();
    in.pool = &pool;
    handle.emplace(spawn_relay_tunnel(std::move(in), channel.second, io));
    conn = hub.connection(hub.connection_count());
    if (!conn || !conn->next_message()) {
      std::fprintf(stderr, "the tunnel did not connect\n");
      std::exit(1);
    }
    if (stream) conn->send_text(R"({"type":"hello_ack","caps":["stream"]})");
    conn->send_text(R"({"type":"ready"})");
  }
  ~Tunnel() {
    channel.first.send(true);
    if (!handle->wait_for(std::chrono::seconds(3))) handle->cancel();
    handle->wait();
    work.reset();
    io.stop();
    thread.join();
  }
};

void round_trips(test::FakeRelayHub& hub, std::uint16_t port, int requests) {
  Tunnel t(hub, port, false);
  auto relayed = [&](int i) {
    const std::string id = "r" + std::to_string(i);
    t.conn->send_text(R"({"type":"http_req","reqId":")" + id + R"(","method":"GET","url":"/health"})");
    auto answer = t.conn->next_message();
    if (answer && answer->find(id) != std::string::npos) return true;
    std::fprintf(stderr, "no answer to %s\n", id.c_str());
    return false;
  };
  auto direct = [&](int) {
    if (relay_bench::direct_get(port, "/health")) return true;
    std::fprintf(stderr, "direct request failed\n");
    return false;
  };
  auto trips = relay_bench::time_round_trips(requests, relayed, direct);
  if (!trips) return;
  auto ms = [](const std::vector<double>& micros, double p) { return percentile(micros, p) / 1000.0; };
  const auto& r = trips->relayed;
  const auto& d = trips->direct;
  std::printf("GET /health x%d   through the tunnel p50 %.3f ms p99 %.3f ms   direct p50 %.3f ms p99 %.3f ms   p99 overhead %.3f ms (goal < 2)\n",
              requests, ms(r, 0.5), ms(r, 0.99), ms(d, 0.5), ms(d, 0.99), ms(r, 0.99) - ms(d, 0.99));
}

void streamed(test::FakeRelayHub& hub, std::uint64_t megabytes) {
  BulkServer bulk(megabytes);
  Tunnel t(hub, bulk.port(), true);
  const auto start = Clock::now();
  t.conn->send_text(R"({"type":"http_req","reqId":"big","method":"GET","url":"/health"})");
  std::uint64_t frames = 0;
  for (;;) {
    auto m = t.conn->next_message(std::chrono::seconds(30));
    if (!m) {
      std::fprintf(stderr, "the streamed answer stopped\n");
      return;
    }
    ++frames;
    if (m->find("\"http_res_end\"") != std::string::npos) break;
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("streamed answer %llu MB in %llu frames: %.1f MB/s (goal >= 80)\n",
              static_cast<unsigned long long>(megabytes), static_cast<unsigned long long>(frames),
              static_cast<double>(megabytes) / s);
}

void stalled(test::FakeRelayHub& hub) {
  BulkServer bulk(1024);
  Tunnel t(hub, bulk.port(), true);
  const long before = rss_kb();
  // The hub takes the answer's head and nothing after it, so the answer
  // backs up through the tunnel. A hub that kept what came first, or read
  // on to watch for pings, would measure its own memory instead.
  t.conn->stop_reading();
  t.conn->send_text(R"({"type":"http_req","reqId":"stall","method":"GET","url":"/health"})");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long after = rss_kb();
  std::printf("hub stopped reading with 1 GB offered: resident %ld kB -> %ld kB, growth %.1f MB (goal < 16)\n",
              before, after, static_cast<double>(after - before) / 1024.0);
}

void idle(test::FakeRelayHub& hub, std::uint16_t port, int seconds) {
  Tunnel t(hub, port, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double c0 = cpu_seconds();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpu_seconds() - c0;
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  std::printf("idle confirmed tunnel %d s (pings every 20 s, the hub %zu pings): CPU %.4f%% of one core (goal < 0.1%%)\n",
              seconds, t.conn->pings(), 100.0 * cpu / wall);
}

// A file of a real daemon's session downloaded in 1 MiB pieces through the
// tunnel and the fake hub (each piece an `http_req` signed as the phone
// signs it, answered by one `http_res` in Base64), next to /fs/download
// directly, in turn, medians of `runs`: bytes delivered.
void download_through_hub(std::uint64_t megabytes, int runs) {
  char tmpl[] = "/tmp/quarlo-bench-relay-download-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  const std::string home = tmpl;
  env_set("HOME", home);
  // Both ends of the tunnel refuse plain requests unless told otherwise.
  env_set("QUARLO_RELAY_PLAINTEXT", "allow");
  const std::uint64_t size = megabytes << 20;
  bench::write_download_file(home + "/download.bin", size);
  {
    const bench::BenchDevice device(home);
    const unsigned char* sk = device.sk;
    const std::uint16_t port = bench::free_port();
    // The tunnel carries plain requests here: a phone would nest them in
    // an end-to-end channel, which bench-e2e measures on its own.
    const pid_t daemon = bench::start_daemon(home, port, {{"QUARLO_RELAY_PLAINTEXT", "allow"}});
    const pid_t host = bench::start_host(home);
    {
      test::FakeRelayHub hub;
      Tunnel t(hub, port, false);
      bench::HttpConnection direct(port);
      const auto straight =
          bench::direct_download(direct, sk, bench::kDevice, bench::kSession, "download.bin");
      std::uint64_t n = 0;
      const bench::FetchPiece relayed = [&](std::uint64_t offset) {
        const std::string target = bench::download_target(bench::kSession, "download.bin", offset);
        t.conn->send_text(
            bench::download_request_frame(sk, bench::kDevice, "d" + std::to_string(n++), target));
        auto text = t.conn->next_message(std::chrono::seconds(30));
        if (!text) bench::die("no answer through the tunnel");
        return bench::piece_of_answer(*text);
      };
      const auto m = bench::compare_downloads(relayed, straight, size, runs);
      std::printf("download of %llu MiB in 1 MiB pieces (plain requests in the tunnel), medians of "
                  "%d runs in turn: through the tunnel %.1f MB/s, /fs/download direct %.1f MB/s, "
                  "%.2fx (goal at least 0.3x)\n",
                  static_cast<unsigned long long>(megabytes), runs, m.ours, m.peer, m.ratio());
    }
    bench::stop_daemon_and_host(daemon, host);
  }
  env_unset("QUARLO_RELAY_PLAINTEXT");
  bench::report_processes_ended(home, "daemon, session host and its shell");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

// User and system time of a whole process so far, in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: state is field 3,
  // utime 14 and stime 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void idle_daemon(int seconds) {
  char tmpl[] = "/tmp/quarlo-bench-idle-daemon-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  const std::string home = tmpl;
  env_set("HOME", home);
  test::FakeRelayHub hub;
  // Linked, switched on and holding a tunnel: no claim, the relay at once.
  (void)ensure_data_dir();
  (void)write_file_atomic(data_file("config.json"), R"({"remote":true})", 0600);
  (void)write_secret(kCloudLinkSecret, R"({"url":"x","token":"bench"})");
  (void)write_secret(kTunnelTokenSecret, "bench-tunnel");
  (void)write_secret(kTunnelHostnameSecret, "bench.example");
  auto env = env_snapshot();
  env["QUARLO_TEST_CLOUD_ORIGIN"] = hub.base_url();
  env["QUARLO_BIND_HOST"] = "127.0.0.1";
  env.erase("QUARLO_TOKEN");
  auto pid = bench::spawn_quiet_daemon(QUARLO_BIN, env, bench::free_port());
  if (!pid) return;
  auto conn = hub.connection(0, std::chrono::seconds(30));
  if (!conn || !conn->next_message()) {
    std::printf("idle daemon: its relay did not reach the fake hub (a build without the test hooks)\n");
  } else {
    conn->send_text(R"({"type":"hello_ack","caps":["stream"]})");
    conn->send_text(R"({"type":"ready"})");
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the pass that reports "on"
    const double c0 = process_cpu_seconds(*pid);
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = process_cpu_seconds(*pid) - c0;
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    std::printf("idle daemon, remote access on, tunnel confirmed, %d s: CPU %.4f%% of one core (goal < 0.2%%)\n",
                seconds, 100.0 * cpu / wall);
  }
  ::kill(*pid, SIGTERM);
  wait_exit_status(*pid);
  bench::report_processes_ended(home, "idle daemon");
  std::filesystem::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  const std::uint64_t download_megabytes =
      argc > 4 ? std::max<std::uint64_t>(8, std::strtoull(argv[4], nullptr, 10)) : 64;
  bench::keep_large_blocks();
  char tmpl[] = "/tmp/quarlo-bench-relay-tunnel-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("HOME", tmpl, 1);
  if (sodium_init() < 0) return 1;
  {
    test::InProcessDaemon daemon;
    test::FakeRelayHub hub;
    round_trips(hub, daemon.port(), requests);
    streamed(hub, megabytes);
    stalled(hub);
    idle(hub, daemon.port(), idle_seconds);
  }
  std::filesystem::remove_all(tmpl);
  download_through_hub(download_megabytes, 5);
  idle_daemon(idle_seconds);
  return 0;
}
