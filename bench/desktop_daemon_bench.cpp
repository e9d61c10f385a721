// The desktop's in-process daemon: from start_bundled to the first /health
// answer (the shipped program's pin check included), then 50 cycles of
// stop and start, each to its first /health answer, with the time, the
// resident memory and the open descriptors printed every 10 cycles. Build
// it in release; a temporary HOME, a free loopback port.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop_stand.h"

namespace quarlo::bench {
namespace {

using Clock = std::chrono::steady_clock;

bool health_answers(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return false;
  char buf[32] = {};
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf - 1, MSG_WAITALL);
  return n >= 12 && std::string(buf, 12) == "HTTP/1.1 200";
}

// Milliseconds from `from` until /health answers; gives up after 30 s.
double until_healthy(std::uint16_t port, Clock::time_point from) {
  const auto limit = from + std::chrono::seconds(30);
  while (!health_answers(port)) {
    if (Clock::now() > limit) die("the daemon never answered /health");
    ::usleep(1000);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int run() {
  const DesktopStand stand("desktop-daemon-bench");
  const std::uint16_t port = stand.port;

  const auto t0 = Clock::now();
  stand.start();
  const double started_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("start to first /health: %.1f ms (goal < 300 ms), start_bundled itself %.1f ms\n",
              until_healthy(port, t0), started_ms);
  const long rss_first = rss_kib();
  const std::size_t fds_first = open_fds();
  double slowest = 0;
  long rss_cycle1 = -1;
  std::size_t fds_cycle1 = 0;
  double teardown_total = 0;
  for (int cycle = 1; cycle <= 50; ++cycle) {
    const auto c0 = Clock::now();
    if (!desktop::stop_bundled_server()) die("nothing was serving");
    // The start would wait for this itself; timed apart here.
    if (!desktop::wait_for_stopped_server(std::chrono::seconds(30))) die("a server did not end");
    teardown_total += std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
    stand.start();
    const double ms = until_healthy(port, c0);
    if (ms > slowest) slowest = ms;
    if (cycle == 1) {
      rss_cycle1 = rss_kib();
      fds_cycle1 = open_fds();
    }
    if (cycle % 10 == 0)
      std::printf("cycle %2d: %.1f ms, RSS %ld KiB, %zu descriptors\n", cycle, ms, rss_kib(), open_fds());
  }
  std::printf("slowest cycle %.1f ms (goal < 1000 ms); the old server's end took %.1f ms on average\n",
              slowest, teardown_total / 50);
  std::printf("RSS after 50 cycles %+ld KiB against cycle 1 (goal within 8192), first start %ld KiB\n",
              rss_kib() - rss_cycle1, rss_first);
  std::printf("descriptors after 50 cycles %zu, cycle 1 %zu, first start %zu (goal: the same)\n", open_fds(),
              fds_cycle1, fds_first);
  (void)desktop::stop_bundled_server();
  if (!desktop::wait_for_stopped_server(std::chrono::seconds(30))) die("the last server did not end");
  stand.remove();
  return 0;
}

}  // namespace
}  // namespace quarlo::bench

int main() { return quarlo::bench::run(); }
