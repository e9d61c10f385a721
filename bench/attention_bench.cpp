// Attention detection's text work on the hot path of session output:
// strip_ansi over coloured agent output, next to a plain copy of the same
// bytes measured in the same run (the least any pass over them costs), and
// detect_prompt over a typical agent screen of 18 and of 60 lines, next to
// splitting the same text into lines. Then the attention store's feed over
// the same output in 4 KiB chunks, next to strip_ansi alone over them. Then
// one notifier pass over 100 records with nothing stale (every detection
// cached, nothing due), and a real daemon left idle with keep-awake idle:
// its CPU time and how often the notifier's thread woke.
//
//   build/release/bench/bench-attention [megabytes] [idle seconds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "attention/attention.h"
#include "attention/notifier.h"
#include "attention/prompt_detection.h"
#include "attention/text_clean.h"
#include "auth/request_auth.h"
#include "bench_basics.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/lines.h"
#include "lib/spawn.h"
#include "server/app_state.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;

namespace {

// One screenful of what an agent prints while it works: colours, a spinner
// redrawn with a carriage return, a title, box drawing and words.
std::string agent_output_block() {
  std::string s;
  for (int i = 0; i < 40; ++i) {
    s += "\x1b[1;32m\u25cf\x1b[0m Reading \x1b[1msrc/module_" + std::to_string(i) +
         ".cpp\x1b[22m (" + std::to_string(i * 37) + " lines)\r\n";
    s += "\x1b[2m  \u2502 \x1b[0mint value = compute(" + std::to_string(i) + ");  // ok\r\n";
    s += "\r\x1b[K\x1b[38;5;208m\u280b\x1b[39m Thinking\u2026 (" + std::to_string(i) + "s)";
    if (i % 10 == 0) s += "\x1b]0;agent: working\x07";
  }
  return s;
}

std::string agent_screen(int rows) {
  std::string s;
  for (int i = 0; s.size() < 1u << 16 && i < rows - 9; ++i)
    s += "\u25cf Edited src/file_" + std::to_string(i) + ".cpp with " + std::to_string(i * 3) +
         " additions\n";
  s += "\u256d\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256e\n";
  s += "\u2502 Bash command                                  \u2502\n";
  s += "\u2502   npm run build                               \u2502\n";
  s += "\u2502 Do you want to proceed?                       \u2502\n";
  s += "\u2502 \u276f 1. Yes                                      \u2502\n";
  s += "\u2502   2. Yes, and don't ask again for npm commands\u2502\n";
  s += "\u2502   3. No, and tell the agent what to do (esc) \u2502\n";
  s += "\u2570\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256f\n";
  s += "  ? for shortcuts\n";
  return s;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double median_micros(int rounds, F f) {
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    us.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// One notifier pass over 100 records whose output is 5 s old: past the
// evaluation delay, short of the done check, detections cached by a first
// pass. Keep-awake is off so the tick asks no back end.
void bench_evaluation_pass() {
  env_set("QUARLO_KEEP_AWAKE", "off");
  auto now = std::make_shared<MonoTime>(Clock::now());
  AppStateOptions o;
  o.clocks.monotonic = [now] { return *now; };
  auto state = std::make_shared<AppState>("bench-token-0000000000000000001", DeviceTable{},
                                          std::move(o));
  state->attention = std::make_shared<AttentionStore>(state->clocks, AttentionHooks{});
  const std::optional<std::string> agent = "claude";
  for (int i = 0; i < 100; ++i)
    attention_feed_output(*state->attention, "s" + std::to_string(i), agent,
                          "\u25cf Edited src/file_" + std::to_string(i) + ".cpp\r\n" +
                              std::string(300, 'w') + "\r\n");
  *now += std::chrono::seconds(5);
  std::size_t events = evaluate_attention(*state).size();
  double pass_us = median_micros(2000, [&] { events += evaluate_attention(*state).size(); });
  std::printf("evaluate_attention: one pass over 100 records, nothing stale: %.1f us median "
              "(%zu events) [goal: < 1 ms]\n",
              pass_us, events);
}

// utime + stime of a process or thread, in clock ticks.
long cpu_ticks(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

long voluntary_switches(const std::string& status_path) {
  std::ifstream in(status_path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  return -1;
}

// The task folder of the daemon's thread named `name`, or "".
std::string thread_dir(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (!d) return "";
  std::string found;
  while (auto* e = ::readdir(d)) {
    std::string comm;
    std::ifstream(tasks + "/" + e->d_name + "/comm") >> comm;
    if (comm == name) found = tasks + "/" + e->d_name;
  }
  ::closedir(d);
  return found;
}

// A daemon with no session: keep-awake stays idle and nothing is due.
void bench_idle_daemon(int idle_s) {
  char home_tmpl[] = "/tmp/quarlo-bench-attention-XXXXXX";
  const std::string home = ::mkdtemp(home_tmpl);
  auto vars = env_snapshot();
  vars["HOME"] = home;
  vars["QUARLO_BIND_HOST"] = "127.0.0.1";
  vars["QUARLO_KEEP_AWAKE"] = "on";
  vars["QUARLO_KEEP_AWAKE_MODE"] = "activity";
  auto out = make_pipe();
  SpawnOptions opts;
  opts.argv = {QUARLO_BIN, "server", "--port", std::to_string(bench::free_port())};
  opts.env = vars;
  opts.stdin_fd = kDevNull;
  opts.stdout_fd = out->write.get();
  auto pid = spawn_process(opts);
  if (!pid) {
    std::fprintf(stderr, "bench-attention: %s\n", pid.error().c_str());
    return;
  }
  out->write.reset();
  std::string line;
  char c;
  while (line.find("listening on") == std::string::npos && ::read(out->read.get(), &c, 1) == 1)
    line += c;
  // Let start-up work settle before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string proc = "/proc/" + std::to_string(*pid);
  const std::string notifier = thread_dir(*pid, "attention");
  const long cpu0 = cpu_ticks(proc + "/stat");
  const long wakes0 = notifier.empty() ? -1 : voluntary_switches(notifier + "/status");
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const long cpu1 = cpu_ticks(proc + "/stat");
  const long wakes1 = notifier.empty() ? -1 : voluntary_switches(notifier + "/status");
  ::kill(*pid, SIGTERM);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  std::filesystem::remove_all(home);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("idle daemon, keep-awake idle, %d s: %.2f s of CPU (%.3f%%); the notifier "
              "thread woke %ld times [goal: no periodic wake when nothing is due]\n",
              idle_s, static_cast<double>(cpu1 - cpu0) / tick,
              100.0 * static_cast<double>(cpu1 - cpu0) / tick / idle_s,
              notifier.empty() ? -1L : wakes1 - wakes0);
}

}  // namespace

int main(int argc, char** argv) {
  env_init();
  std::size_t mb = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 100;
  const int idle_s = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  if (mb == 0) mb = 1;
  const std::string block = agent_output_block();
  // Chunks the size the output hub reads, cut anywhere.
  constexpr std::size_t kChunk = 8192;
  std::string corpus;
  while (corpus.size() < kChunk * 64) corpus += block;
  const std::size_t total = mb << 20;

  std::size_t kept = 0;
  auto t0 = Clock::now();
  for (std::size_t done = 0; done < total; done += kChunk) {
    std::size_t at = done % (corpus.size() - kChunk);
    kept += strip_ansi(std::string_view(corpus).substr(at, kChunk)).size();
  }
  double strip_s = seconds(Clock::now() - t0);

  std::string copy(kChunk, '\0');
  t0 = Clock::now();
  for (std::size_t done = 0; done < total; done += kChunk) {
    std::size_t at = done % (corpus.size() - kChunk);
    std::string c(corpus, at, kChunk);
    kept += c.size();
  }
  double copy_s = seconds(Clock::now() - t0);

  std::printf("strip_ansi: %zu MB of coloured output in %zu-byte chunks: %.0f MB/s "
              "(a plain copy: %.0f MB/s, %.1fx its time) [goal: >= 200 MB/s]\n",
              mb, kChunk, static_cast<double>(mb) / strip_s, static_cast<double>(mb) / copy_s,
              strip_s / copy_s);

  for (int rows : {18, 60}) {
    std::string screen = agent_screen(rows);
    std::size_t window = rows == 18 ? kTailWindowLines : kScreenWindowLines;
    bool found = false;
    double detect_us = median_micros(2000, [&] { found = detect_prompt(screen, window).has_value(); });
    double split_us = median_micros(2000, [&] { kept += collect_lines(screen).size(); });
    std::printf("detect_prompt: %d-line agent screen (%s): %.1f us median "
                "(splitting into lines: %.1f us, %.0fx) [goal: < 200 us for 60 lines]\n",
                rows, found ? "prompt found" : "NO PROMPT", detect_us, split_us,
                detect_us / std::max(split_us, 0.001));
  }

  // The feed as the output hub calls it, with a capture hook installed as
  // the daemon installs one (it is never called by the feed).
  constexpr std::size_t kFeedChunk = 4096;
  AttentionHooks hooks;
  hooks.capture = [](std::string_view) { return std::optional<std::string>(); };
  AttentionStore store(AuthClocks{}, std::move(hooks));
  const std::optional<std::string> agent = "claude";
  t0 = Clock::now();
  for (std::size_t done = 0; done < total; done += kFeedChunk) {
    std::size_t at = done % (corpus.size() - kFeedChunk);
    // Cut at a character boundary, as the hub's decoding does.
    std::size_t len = kFeedChunk;
    while (len > 0 && (static_cast<unsigned char>(corpus[at + len]) & 0xC0) == 0x80) --len;
    attention_feed_output(store, "s1", agent, std::string_view(corpus).substr(at, len));
  }
  double feed_s = seconds(Clock::now() - t0);
  t0 = Clock::now();
  for (std::size_t done = 0; done < total; done += kFeedChunk) {
    std::size_t at = done % (corpus.size() - kFeedChunk);
    kept += strip_ansi(std::string_view(corpus).substr(at, kFeedChunk)).size();
  }
  double strip4k_s = seconds(Clock::now() - t0);
  std::printf("attention_feed_output: %zu MB in %zu-byte chunks: %.0f MB/s "
              "(strip_ansi alone: %.0f MB/s, the feed takes %.1fx its time)\n",
              mb, kFeedChunk, static_cast<double>(mb) / feed_s,
              static_cast<double>(mb) / strip4k_s, feed_s / strip4k_s);

  bench_idle_daemon(idle_s);
  bench_evaluation_pass();
  return kept == 0 ? 1 : 0;
}
