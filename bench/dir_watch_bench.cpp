// How soon the run-directory watcher wakes its listener after a host socket
// appears or vanishes, next to a plain wake-up round trip between two
// threads measured in the same run (the least any thread hand-over costs).
// Then a burst of sockets made at once: how many wake-ups it costs.
//
//   build/release/bench/bench-dir-watch [rounds]
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/fd.h"
#include "session_host/dir_watch.h"
#include "session_host/watcher_wakeup.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

UniqueFd bind_socket(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return fd;
}

struct Figures {
  double median_us = 0;
  double p99_us = 0;
};

Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (rounds < 10) rounds = 10;
  char tmpl[] = "/tmp/qbench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string h = dir + "/h";
  ::mkdir(h.c_str(), 0700);

  // Reference: one thread wakes another, which wakes the first back.
  std::vector<double> hop;
  {
    WatcherWakeup ping, pong;
    std::atomic<bool> done{false};
    std::thread echo([&] {
      while (!done) {
        if (ping.wait_for(1s)) pong.notify();
      }
    });
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      ping.notify();
      pong.wait_for(10s);
      hop.push_back(micros(Clock::now() - t0));
    }
    done = true;
    ping.notify();
    echo.join();
  }

  std::vector<double> appear, vanish;
  std::atomic<int> wakes{0};
  WatcherWakeup woken;
  {
    DirWatcher watcher([&] {
      ++wakes;
      woken.notify();
    });
    if (!watcher.available() || !watcher.watch(h)) {
      std::fprintf(stderr, "no folder watcher\n");
      return 1;
    }
    std::string sock = h + "/s.sock";
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      auto fd = bind_socket(sock);
      woken.wait_for(10s);
      auto t1 = Clock::now();
      ::unlink(sock.c_str());
      woken.wait_for(10s);
      auto t2 = Clock::now();
      appear.push_back(micros(t1 - t0));
      vanish.push_back(micros(t2 - t1));
    }

    // A burst: 200 sockets as fast as they can be made.
    constexpr int kBurst = 200;
    while (woken.wait_for(0ms)) {
    }
    int before = wakes;
    std::vector<UniqueFd> burst;
    for (int i = 0; i < kBurst; ++i) burst.push_back(bind_socket(h + "/b" + std::to_string(i)));
    ::rename(h.c_str(), (dir + "/h-moved").c_str());  // the last event: the folder moves
    for (int i = 0; i < 1000 && !watcher.watched().empty(); ++i) std::this_thread::sleep_for(1ms);
    std::printf("burst of %d sockets: %d wake-ups\n", kBurst, wakes - before);
  }

  auto r = figures(hop), a = figures(appear), v = figures(vanish);
  std::printf("thread wake-up round trip: median %.1f us, p99 %.1f us\n", r.median_us, r.p99_us);
  std::printf("socket appears -> woken:   median %.1f us, p99 %.1f us (%.1fx the round trip)\n",
              a.median_us, a.p99_us, a.median_us / r.median_us);
  std::printf("socket vanishes -> woken:  median %.1f us, p99 %.1f us (%.1fx the round trip)\n",
              v.median_us, v.p99_us, v.median_us / r.median_us);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
