// `quarlo logs` over a large service log: a server.log of 1 GiB (default)
// and a server.err.log of 10 MiB in a temporary home, read by the program as
// a process, plain and filtered. Prints the wall time, the peak memory of
// the process and the filtered throughput next to `tail -n 50` and
// `grep -c relay` over the same file; asserts nothing.
//
//   build/release/bench/bench-logs [server-log-MiB=1024] [runs=3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double ms = 0;
  double peak_mib = 0;
};

// The command with standard output to a file (not /dev/null: grep stops
// at its first match when nobody reads it), HOME set to `home`.
Run run(const std::vector<std::string>& argv, const std::string& home) {
  std::vector<std::string> env_text = {"HOME=" + home, "PATH=/usr/bin:/bin"};
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = home + "/out";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
    std::fprintf(stderr, "could not run %s\n", args[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  posix_spawn_file_actions_destroy(&actions);
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
          static_cast<double>(usage.ru_maxrss) / 1024.0};
}

Run best_of(int runs, const std::vector<std::string>& argv, const std::string& home) {
  Run best{1e18, 0};
  for (int i = 0; i < runs; ++i) {
    const Run r = run(argv, home);
    best.ms = std::min(best.ms, r.ms);
    best.peak_mib = std::max(best.peak_mib, r.peak_mib);
  }
  return best;
}

void write_log(const std::string& path, std::uint64_t bytes, int relay_every) {
  std::ofstream out(path, std::ios::binary);
  std::string block;
  std::uint64_t written = 0;
  for (std::uint64_t i = 0; written < bytes; ++i) {
    block += "2026-10-15T09:30:05Z session s" + std::to_string(i % 97) +
             (i % relay_every == 0 ? ": relay: connection refused, retrying"
                                   : ": output 4096 bytes to 2 viewers") +
             "\n";
    if (block.size() >= (1 << 20)) {
      out << block;
      written += block.size();
      block.clear();
    }
  }
  out << block;
}

void print(const char* what, const Run& r, double file_mib) {
  std::printf("  %-44s %9.1f ms  peak %6.1f MiB  %8.0f MB/s\n", what, r.ms, r.peak_mib,
              file_mib * 1.048576 / (r.ms / 1000.0));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string quarlo = QUARLO_BIN;

  char pattern[] = "/tmp/quarlo-bench-logs-XXXXXX";
  const std::string home = ::mkdtemp(pattern);
  const std::string logs = home + "/.quarlo/logs";
  std::filesystem::create_directories(logs);
  std::printf("writing %llu MiB server.log and 10 MiB server.err.log ...\n",
              static_cast<unsigned long long>(mib));
  write_log(logs + "/server.log", mib << 20, 10007);
  write_log(logs + "/server.err.log", 10 << 20, 53);
  const double total_mib = static_cast<double>(mib) + 10;

  std::printf("best of %d runs (wall time, peak resident memory of the process):\n", runs);
  print("quarlo logs", best_of(runs, {quarlo, "logs"}, home), total_mib);
  print("quarlo logs --level error --grep relay",
        best_of(runs, {quarlo, "logs", "--level", "error", "--grep", "relay"}, home), total_mib);
  std::printf("reference over server.log alone:\n");
  print("tail -n 50", best_of(runs, {"tail", "-n", "50", logs + "/server.log"}, home),
        static_cast<double>(mib));
  print("grep -ci relay", best_of(runs, {"grep", "-ci", "relay", logs + "/server.log"}, home),
        static_cast<double>(mib));

  std::filesystem::remove_all(home);
  return 0;
}
