// Requests and streams carried by the relay executor, next to the same made
// directly, in the same run:
//
// - round trips of GET /health through an end-to-end executor against the
//   daemon's own route table and listener (in this process, as in the
//   daemon), p50 and p99, next to direct HTTP requests on fresh connections;
// - a streamed answer of a large body replayed piece by piece through the
//   executor's 64-frame queue, with this process's resident memory before
//   and after (nothing is buffered beyond the queue);
// - `cat` of a large file in a session read through the daemon's session
//   socket bridged by the executor (`ws_open` /ws, then `ws_data` both ways),
//   next to the same socket read directly as bench-ws reads it.
//
//   build/release/bench/bench-relay [requests [megabytes [runs]]]   (default 2000, 100 MB, 3)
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
#include "payload.h"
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

// The session socket carried by an end-to-end executor: its messages travel
// as ws_data frames, as they do inside the channel.
class BridgedPath : public bench::SocketPath {
 public:
  BridgedPath(std::uint16_t port, const unsigned char* secret_key) : ch_(port) {
    ch_.execute(R"({"type":"ws_open","streamId":"s","url":"/ws","headers":{"sec-websocket-protocol":"sig.v1"}})");
    start(secret_key);
  }

 private:
  void send(const std::string& text) override { ch_.execute(WsData{"s", text, false}); }
  std::string_view read_message() override {
    for (;;) {
      OuterFrame f = ch_.receive();
      if (auto* data = std::get_if<WsDataOut>(&f)) {
        last_ = std::move(data->data);
        return last_;
      }
      bench::die("the bridged stream ended: " + serialize_outer_frame(f).value_or("?"));
    }
  }

  Channel ch_;
  std::string last_;
};

using bench::best;
using bench::mb_per_s;

// cat through /ws, directly and bridged, with a real daemon and session host.
void session_throughput(const std::string& home, std::uint64_t megabytes, int runs) {
  const bench::Payload payload = bench::write_payload(home, megabytes * 1000000);
  const bench::BenchDevice device(home);
  const unsigned char* sk = device.sk;
  const std::uint16_t port = bench::free_port();
  const pid_t daemon = bench::start_daemon(home, port);
  const pid_t host = bench::start_host(home);
  {
    // One viewer at a time: two attached at once would each see the
    // other's output.
    const long rss_before = rss_kb();
    long rss_peak = rss_before;
    std::vector<double> direct_mbs, bridged_mbs;
    for (int i = 0; i < runs; ++i) {
      {
        bench::WsPath direct(port, sk);
        direct_mbs.push_back(mb_per_s(payload, bench::throughput(direct)));
      }
      {
        BridgedPath bridged(port, sk);
        bridged_mbs.push_back(mb_per_s(payload, bench::throughput(bridged)));
        rss_peak = std::max(rss_peak, rss_kb());
      }
    }
    std::printf("cat of %llu MB in a session, best of %d runs\n",
                static_cast<unsigned long long>(megabytes), runs);
    std::printf("  /ws direct:   %7.1f MB/s\n", best(direct_mbs));
    std::printf("  /ws bridged:  %7.1f MB/s   (%.2fx direct; goal at least 0.5x)\n", best(bridged_mbs),
                best(bridged_mbs) / best(direct_mbs));
    std::printf("  resident memory of this process: %ld kB before, %ld kB at the highest reading\n",
                rss_before, rss_peak);
  }
  bench::stop_daemon_and_host(daemon, host);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  ::signal(SIGPIPE, SIG_IGN);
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
  session_throughput(home, megabytes, runs);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
