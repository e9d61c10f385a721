// The git module next to the same git commands run directly, in the same
// run, on a repository of 20,000 files with 500 changed:
//
// - git_info (status with the branch, then the remotes);
// - list_changes (status of one folder, read into changes);
// - GET /git/info through the daemon's router in this process (a phone's
//   signed request, the file request context asking a real session host);
// - file_diff of one file with a 50 MB change, with the growth of this
//   process's peak resident memory while it runs (the diff should be held
//   at most twice).
//
//   build/release/bench/bench-git [runs]   (default 10)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "files/git.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/spawn.h"
#include "router_harness.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-git: %s\n", what.c_str());
  std::exit(1);
}

double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// git run directly, its output read and dropped.
void git_direct(const std::string& folder, std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {"git", "-C", folder};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = run_capture(o, std::chrono::minutes(5), false, std::size_t(1) << 30);
  if (!r) die("git: " + r.error());
}

void must(const std::string& folder, std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {"git", "-C", folder};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = run_capture(o, std::chrono::minutes(5), true);
  if (!r || r->exit_status != 0) die("git " + args.front() + " failed: " + (r ? r->out : r.error()));
}

void write_whole(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || !write_all(fd.get(), data.data(), data.size())) die("cannot write " + path);
}

std::uint64_t status_kb(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key + ":")) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

void row(const char* what, double ours, double direct, const char* goal) {
  std::printf("%-34s %9.1f ms   git directly %9.1f ms   +%7.1f ms   goal %s\n", what, ours, direct,
              ours - direct, goal);
}

}  // namespace

int main(int argc, char** argv) {
  env_init();
  if (sodium_init() < 0) die("libsodium did not start");
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  char tmpl[] = "/tmp/qgb-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const std::string home = tmpl;
  env_set("HOME", home);
  env_set("GIT_CONFIG_NOSYSTEM", "1");
  env_set("SHELL", "/bin/sh");
  env_set("QUARLO_SESSION_HOST_BIN", QUARLO_BIN);
  for (const char* v : {"QUARLO_ALLOWED_ROOTS", "QUARLO_CWD_ROOT"}) env_unset(v);
  const std::string repo = home + "/repo";
  fs::create_directories(repo);
  must(repo, {"init", "-q", "-b", "main"});
  must(repo, {"config", "user.name", "Bench"});
  must(repo, {"config", "user.email", "bench@example.invalid"});
  for (int d = 0; d < 100; ++d)
    for (int f = 0; f < 200; ++f)
      write_whole(repo + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
                  "line " + std::to_string(f) + "\n");
  write_whole(repo + "/big/big.txt", std::string(50 << 20, 'a'));
  must(repo, {"add", "-A"});
  must(repo, {"commit", "-q", "-m", "start"});
  for (int i = 0; i < 500; ++i)
    write_whole(repo + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i / 100) + ".txt", "changed\n");
  {
    // A 50 MB change: every line differs.
    std::string changed;
    changed.reserve(50 << 20);
    while (changed.size() < (50u << 20)) changed += "changed line of the big file\n";
    write_whole(repo + "/big/big.txt", changed);
  }

  std::printf("bench-git: a repository of 20,000 files with 500 changed, median of %d runs\n\n", runs);
  const double info = median_ms(runs, [&] {
    if (!git_info(repo + "/d0").git) die("git_info");
  });
  const double info_direct = median_ms(runs, [&] {
    git_direct(repo, {"status", "--porcelain=v1", "--branch"});
    git_direct(repo, {"remote"});
  });
  row("git_info", info, info_direct, "< 5 ms over git");
  const double changes = median_ms(runs, [&] {
    if (list_changes(repo, repo).changes.size() != 501) die("list_changes");
  });
  const double changes_direct =
      median_ms(runs, [&] { git_direct(repo, {"status", "--porcelain=v1", "--", "."}); });
  row("list_changes (501 changes)", changes, changes_direct, "< 5 ms over git");

  {
    const bench::PhoneKey key;
    bench::InProcess daemon(key);
    daemon.start_session("git", repo);
    for (int i = 0; i < 3; ++i) (void)daemon.phone("GET", "/git/info?session=git");
    const double route = median_ms(runs, [&] {
      auto r = daemon.phone("GET", "/git/info?session=git");
      if (r.status != 200) die("GET /git/info: " + r.body);
    });
    row("GET /git/info (router)", route, info_direct, "< 10 ms over git");
  }

  {
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  const std::uint64_t before = status_kb("VmRSS");
  const auto t0 = Clock::now();
  auto diff = file_diff(repo + "/big/big.txt");
  const double diff_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const std::uint64_t peak = status_kb("VmHWM");
  const double diff_mb = diff.diff.size() / 1048576.0;
  const double direct = median_ms(1, [&] { git_direct(repo, {"diff", "HEAD", "--", "big/big.txt"}); });
  std::printf("%-34s %9.1f ms   git directly %9.1f ms   diff %.1f MiB, peak memory +%.1f MiB = "
              "%.2fx the diff   goal at most 2x\n",
              "file_diff of a 50 MB change", diff_ms, direct, diff_mb, (peak - before) / 1024.0,
              (peak - before) / 1024.0 / diff_mb);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
