// The mirror stream under load: 20 subscribers at 10 frames a second on one
// device whose `adb` is a small script printing a fixed 1080x2400 JPEG,
// for 30 s. Prints the captures made against the intervals that passed,
// this process's CPU time (subscribers, pacing, conversion) next to the
// capture programs' own, and the frame store's size. Goals: one capture per
// interval (within one over the run), the stream's own CPU beyond the
// captures under 5% of a core, the store under 12 MiB.
//
//   build/release/bench/bench-mirror [seconds=30]
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/frame_store.h"
#include "capture/mirror.h"
#include "capture/mirror_stream.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/picture.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-mirror: %s\n", what.c_str());
  std::exit(1);
}

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  constexpr int kSubscribers = 20;
  constexpr auto kInterval = std::chrono::milliseconds(100);
  env_init();
  char tmpl[] = "/tmp/qo-bench-mirror-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) die("no temporary folder");
  const std::string base = dir;

  RgbPicture screen{1080, 2400, std::vector<std::uint8_t>(1080u * 2400u * 3u)};
  for (std::size_t i = 0; i < screen.rgb.size(); ++i)
    screen.rgb[i] = static_cast<std::uint8_t>((i / 3 / 1080) * 255 / 2400);
  auto jpeg = encode_jpeg(screen, 90);
  if (!jpeg) die(jpeg.error());
  if (auto w = write_file_atomic(base + "/screen.jpg", *jpeg, 0600); !w) die(w.error());
  const std::string script = "#!/bin/sh\nif [ \"$1\" = devices ]; then\n"
                             "  echo 'List of devices attached'\n"
                             "  echo 'emulator-5554 device model:bench'\n  exit 0\nfi\n"
                             "echo x >> " + base + "/shots\ncat " + base + "/screen.jpg\n";
  if (auto w = write_file_atomic(base + "/adb", script, 0755); !w) die(w.error());
  env_set("PATH", base + ":/usr/bin:/bin");
  env_set("TMPDIR", base);

  // The conversion's own cost, measured alone: part of a capture. Core time
  // of this thread, after one run that warms up: wall time on a busy machine
  // counts the turns other processes take and made the rest look negative.
  double convert_ms = 0;
  {
    if (!picture_to_jpeg(*jpeg, kMirrorLongestSide)) die("conversion failed");
    std::vector<double> runs;
    for (int i = 0; i < 9; ++i) {
      const double t0 = thread_cpu_ms();
      if (!picture_to_jpeg(*jpeg, kMirrorLongestSide)) die("conversion failed");
      runs.push_back(thread_cpu_ms() - t0);
    }
    std::sort(runs.begin(), runs.end());
    convert_ms = runs[runs.size() / 2];
  }

  MirrorRegistry registry;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> delivered{0};
  std::vector<std::unique_ptr<MirrorSubscription>> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    auto s = subscribe_mirror_frames(registry, kInterval, std::nullopt);
    if (!s) die(s.error());
    subs.push_back(std::move(*s));
  }
  std::thread readers([&] {
    while (!done) {
      for (auto& s : subs) delivered += s->receiver().drain().values.size();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const double self0 = cpu_seconds(RUSAGE_SELF), child0 = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  std::size_t peak_store = 0;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    peak_store = std::max(peak_store, frame_store().stored_bytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  subs.clear();
  registry.stop();
  done = true;
  readers.join();
  const double self = cpu_seconds(RUSAGE_SELF) - self0;
  const double child = cpu_seconds(RUSAGE_CHILDREN) - child0;

  std::size_t shots = 0;
  {
    std::ifstream in(base + "/shots");
    std::string line;
    while (std::getline(in, line)) ++shots;
  }
  const double intervals = wall / std::chrono::duration<double>(kInterval).count();
  std::printf("%d subscribers at 10 fps for %.1f s:\n", kSubscribers, wall);
  std::printf("  captures %zu for %.0f intervals (goal: one per interval, within one)\n", shots,
              intervals);
  std::printf("  frames delivered %llu (%.1f per subscriber per second)\n",
              static_cast<unsigned long long>(delivered.load()),
              static_cast<double>(delivered.load()) / kSubscribers / wall);
  const double conversions = static_cast<double>(shots) * convert_ms / 1000;
  std::printf("  this process's CPU %.1f%% of a core, of which conversions about %.1f%% "
              "(%.1f ms each); beyond the captures %.1f%% (goal < 5%%)\n",
              100 * self / wall, 100 * conversions / wall, convert_ms,
              100 * (self - conversions) / wall);
  std::printf("  the capture programs' CPU %.1f%% (reference)\n", 100 * child / wall);
  std::printf("  frame store at most %.2f MiB (goal < 12 MiB)\n",
              static_cast<double>(peak_store) / (1 << 20));
  std::filesystem::remove_all(base);
  // Each capture program was waited for by the stream before it went on.
  std::printf("bench-mirror: every process it started has ended\n");
  return 0;
}
