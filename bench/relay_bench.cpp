// Requests and streams carried by the relay executor, next to the same made
// directly, in the same run:
//
// - round trips of GET /health through an end-to-end executor against the
//   daemon's own route table and listener (in this process, as in the
//   daemon), p50 and p99, next to direct HTTP requests on fresh connections;
// - a streamed answer of a large body replayed piece by piece through the
//   executor's 64-frame queue, with this process's resident memory before
//   and after (nothing is buffered beyond the queue);
// - a file of a real daemon's session downloaded in 1 MiB pieces through the
//   executor, next to the same pieces fetched directly (in turn, medians of
//   `runs`): bytes delivered, never a session's coalesced output.
//
//   build/release/bench/bench-relay [requests [megabytes [runs]]]   (default 2000, 64, 5)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <fstream>

#include "daemon/server.h"
#include "devices/relay_exec.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "server/app_state.h"
#include "server/http_server.h"
#include "download_measure.h"
#include "lib/encoding.h"
#include "relay_measure.h"
#include "session_paths.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using relay_bench::BulkServer;
using relay_bench::percentile;
using relay_bench::rss_kb;

namespace {

// The executor on an event loop of its own, as one channel holds it.
struct Channel {
  asio::io_context io;
  std::shared_ptr<OuterQueue> queue = make_outer_queue(io.get_executor());
  std::shared_ptr<RelayExecutor> executor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;

  explicit Channel(std::uint16_t port) {
    executor = new_relay_executor(io.get_executor(), loopback_client(), port,
                                  ExecutorPeer{"127.0.0.1", false}, queue);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Channel() {
    asio::co_spawn(io, close_relay_executor(*executor), asio::use_future).get();
    queue->close();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  void execute(const std::string& text) { execute(std::move(*read_inner_frame(text))); }
  void execute(InnerFrame frame) {
    asio::co_spawn(io, execute_inner_frame(*executor, std::move(frame)), asio::use_future).get();
  }
  // Waits for the next frame.
  OuterFrame receive() {
    return asio::co_spawn(
               io,
               [q = queue]() -> asio::awaitable<OuterFrame> {
                 auto [ec, f] = co_await q->async_receive(asio::as_tuple(asio::use_awaitable));
                 co_return f;
               },
               asio::use_future)
        .get();
  }
};

// cat would measure how the session host coalesces output into repaints;
// downloads count bytes delivered. A file in 1 MiB pieces through the
// executor (each an `http_req` signed as the phone signs it, answered by one
// `http_res` in Base64), next to /fs/download directly, in turn.
void download_throughput(const std::string& home, std::uint64_t megabytes, int runs) {
  const std::uint64_t size = megabytes << 20;
  bench::write_download_file(home + "/download.bin", size);
  const bench::BenchDevice device(home);
  const unsigned char* sk = device.sk;
  const std::uint16_t port = bench::free_port();
  const pid_t daemon = bench::start_daemon(home, port);
  const pid_t host = bench::start_host(home);
  {
    const long rss_before = rss_kb();
    long rss_peak = rss_before;
    Channel ch(port);
    bench::HttpConnection direct(port);
    const auto straight = bench::direct_download(direct, sk, bench::kDevice, bench::kSession, "download.bin");
    std::uint64_t n = 0;
    const bench::FetchPiece relayed = [&](std::uint64_t offset) {
      const std::string target = bench::download_target(bench::kSession, "download.bin", offset);
      ch.execute(bench::download_request_frame(sk, bench::kDevice, "d" + std::to_string(n++), target));
      OuterFrame answer = ch.receive();
      auto* res = std::get_if<HttpRes>(&answer);
      if (!res || res->status != 200 || !res->isBase64)
        bench::die("a relayed download failed: " + serialize_outer_frame(answer).value_or("?").substr(0, 300));
      auto bytes = base64_decode(res->body);
      if (!bytes) bench::die("a relayed piece was not Base64");
      rss_peak = std::max(rss_peak, rss_kb());
      return std::string(bytes->begin(), bytes->end());
    };
    const auto m = bench::compare_downloads(relayed, straight, size, runs);
    std::printf("download of %llu MiB in 1 MiB pieces, medians of %d runs in turn\n",
                static_cast<unsigned long long>(megabytes), runs);
    std::printf("  /fs/download direct:      %7.1f MB/s\n", m.peer);
    std::printf("  through the executor:     %7.1f MB/s   (%.2fx direct; goal at least 0.5x)\n",
                m.ours, m.ratio());
    std::printf("  resident memory of this process: %ld kB before, %ld kB at the highest reading\n",
                rss_before, rss_peak);
  }
  bench::stop_daemon_and_host(daemon, host);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  ::signal(SIGPIPE, SIG_IGN);
  bench::keep_large_blocks();
  env_init();
  if (sodium_init() < 0) bench::die("libsodium did not start");

  char home_template[] = "/tmp/qrb-XXXXXX";
  const std::string home = ::mkdtemp(home_template);
  env_set("HOME", home);
  env_set("QUARLO_FORBID_REAL_HOME", "1");

  auto state = std::make_shared<AppState>("bench-token", DeviceTable{});
  auto bound = HttpServer::bind(build_router(state), *PeerAddress::parse("127.0.0.1"), 0);
  if (!bound) {
    std::fprintf(stderr, "bench-relay: cannot listen: %s\n", bound.error().c_str());
    return 1;
  }
  auto server = std::move(*bound);
  state->listen_port = server->port();
  std::thread serving([&] { server->serve(); });
  const std::uint16_t port = server->port();

  std::printf("round trips of GET /health, %d each, on fresh loopback connections\n", requests);
  std::optional<relay_bench::RoundTrips> trips;
  {
    Channel ch(port);
    auto relayed = [&](int i) {
      ch.execute(R"({"type":"http_req","reqId":"h)" + std::to_string(i) +
                 R"(","method":"GET","url":"/health"})");
      OuterFrame answer = ch.receive();
      const auto* res = std::get_if<HttpRes>(&answer);
      if (res && res->status == 200) return true;
      std::fprintf(stderr, "bench-relay: a relayed request failed: %s\n",
                   serialize_outer_frame(answer).value_or("?").c_str());
      return false;
    };
    auto direct = [&](int) {
      if (relay_bench::direct_get(port, "/health")) return true;
      std::fprintf(stderr, "bench-relay: a direct request failed\n");
      return false;
    };
    trips = relay_bench::time_round_trips(requests, relayed, direct);
    if (!trips) std::_Exit(1);
  }
  const std::vector<double>& direct = trips->direct;
  const std::vector<double>& relayed = trips->relayed;
  std::printf("  direct:   p50 %8.1f us   p99 %8.1f us\n", percentile(direct, 0.5),
              percentile(direct, 0.99));
  std::printf("  relayed:  p50 %8.1f us   p99 %8.1f us   (p99 overhead %.1f us; goal < 1000)\n",
              percentile(relayed, 0.5), percentile(relayed, 0.99),
              percentile(relayed, 0.99) - percentile(direct, 0.99));

  std::printf("streamed replay of %llu MB\n", static_cast<unsigned long long>(megabytes));
  {
    BulkServer bulk(megabytes);
    Channel ch(bulk.port());
    const long rss_before = rss_kb();
    long rss_peak = rss_before;
    const auto t0 = Clock::now();
    ch.execute(R"({"type":"http_req","reqId":"d","method":"GET","url":"/bulk","stream":true})");
    std::uint64_t chunks = 0;
    for (;;) {
      OuterFrame f = ch.receive();
      if (std::holds_alternative<HttpResChunk>(f)) {
        if (++chunks % 256 == 0) rss_peak = std::max(rss_peak, rss_kb());
        continue;
      }
      if (const auto* end = std::get_if<HttpResEnd>(&f)) {
        if (end->error) std::fprintf(stderr, "bench-relay: the stream ended with %s\n", end->error->c_str());
        break;
      }
      if (!std::holds_alternative<HttpResStart>(f)) {
        std::fprintf(stderr, "bench-relay: an unexpected answer\n");
        std::_Exit(1);
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  %llu chunks in %.2f s: %.0f MB/s (goal >= 100)\n",
                static_cast<unsigned long long>(chunks), secs,
                static_cast<double>(megabytes) / secs);
    std::printf("  resident memory: %ld kB before, %ld kB at the highest reading\n", rss_before,
                rss_peak);
  }

  server->stop();
  serving.join();
  download_throughput(home, std::max<std::uint64_t>(8, megabytes), runs);
  bench::report_processes_ended(home, "daemon, session host and its shell");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
