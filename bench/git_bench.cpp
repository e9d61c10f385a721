// The git module next to the same git commands run directly, in the same
// run, on a repository of 20,000 files with 500 changed:
//
// - git_info (status with the branch, then the remotes);
// - list_changes (status of one folder, read into changes);
// - GET /git/info and GET /fs/changes through the daemon's router in this
//   process (a phone's signed request, the file request context asking a
//   real session host).
// Each is timed in turns with git run directly (ours, then git, and again;
// git started as a shell starts it, not by a fork of this process),
// so a load that comes and goes falls on both; the ratio is ours / git's,
// goal at most 1.1x. On a busy machine single runs swing by more than the
// difference, so the spread of the ratios is printed too.
// - file_diff of one file with a 50 MB change, with the growth of this
//   process's peak resident memory while it runs (the diff should be held
//   at most twice).
//
//   build/release/bench/bench-git [runs]   (default 5)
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

double time_ms(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ours and git's in turns, `runs` of each, one warm-up pair first; the
// medians, the ratio of the medians and the range of the per-turn ratios.
void compare(const char* what, int runs, const std::function<void()>& ours,
             const std::function<void()>& direct) {
  ours();
  direct();
  std::vector<double> a, b, ratios;
  for (int i = 0; i < runs; ++i) {
    a.push_back(time_ms(ours));
    b.push_back(time_ms(direct));
    ratios.push_back(a.back() / b.back());
  }
  const double ma = median_of(a), mb = median_of(b);
  std::sort(ratios.begin(), ratios.end());
  const double ratio = ma / mb;
  std::printf("%-30s %8.1f ms   git directly %8.1f ms   %.2fx (turns %.2f-%.2fx)   goal at most "
              "1.1x: %s\n",
              what, ma, mb, ratio, ratios.front(), ratios.back(), ratio <= 1.1 ? "met" : "MISSED");
}

// git run directly, its output read and dropped (the spawn helper starts
// it without a fork of this process, which holds the daemon).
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

}  // namespace

int main(int argc, char** argv) {
  env_init();
  if (sodium_init() < 0) die("libsodium did not start");
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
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

  std::printf("bench-git: a repository of 20,000 files with 500 changed, medians of %d turns\n\n",
              runs);
  auto info_direct = [&] {
    git_direct(repo, {"status", "--porcelain=v1", "--branch"});
    git_direct(repo, {"remote"});
  };
  auto changes_direct = [&] { git_direct(repo, {"status", "--porcelain=v1", "--", "."}); };
  compare("git_info", runs, [&] {
    if (!git_info(repo + "/d0").git) die("git_info");
  }, info_direct);
  compare("list_changes (501 changes)", runs, [&] {
    if (list_changes(repo, repo).changes.size() != 501) die("list_changes");
  }, changes_direct);

  {
    const bench::PhoneKey key;
    bench::InProcess daemon(key);
    daemon.start_session("git", repo);
    compare("GET /git/info", runs, [&] {
      auto r = daemon.phone("GET", "/git/info?session=git");
      if (r.status != 200) die("GET /git/info: " + r.body);
    }, info_direct);
    compare("GET /fs/changes", runs, [&] {
      auto r = daemon.phone("GET", "/fs/changes?session=git");
      if (r.status != 200) die("GET /fs/changes: " + r.body);
    }, changes_direct);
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
  // The session host went with the in-process daemon above; git runs were
  // each waited for.
  std::printf("\nbench-git: every process it started has ended\n");
  return 0;
}
