// Attention detection's text work on the hot path of session output:
// strip_ansi over coloured agent output, next to a plain copy of the same
// bytes measured in the same run (the least any pass over them costs), and
// detect_prompt over a typical agent screen of 18 and of 60 lines, next to
// splitting the same text into lines. Then the attention store's feed over
// the same output in 4 KiB chunks, next to strip_ansi alone over them.
//
//   build/release/bench/bench-attention [megabytes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attention/attention.h"
#include "attention/prompt_detection.h"
#include "attention/text_clean.h"
#include "auth/request_auth.h"
#include "lib/lines.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 100;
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
  return kept == 0 ? 1 : 0;
}
