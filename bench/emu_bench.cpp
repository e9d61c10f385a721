// Terminal emulator throughput on plain text and on densely coloured text,
// next to the throughput of `cat` through a raw pseudo-terminal measured in
// the same run: the emulator must never be what slows a session down. Then
// the history layer: what capturing history costs the throughput, how long
// a repaint with full history takes (next to feeding the same bytes into a
// second emulator, which is what the client's terminal then does), and the
// memory 2000 lines of history take (next to keeping them as cells).
//
//   build/release/bench/bench-emu [megabytes]
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/fd.h"
#include "lib/spawn.h"
#include "session_host/emu/emu.h"
#include "session_host/emu/emu_terminal.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;

namespace {

std::string plain_text(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  unsigned seed = 1;
  while (out.size() < bytes) {
    std::size_t len = 20 + (seed = seed * 1103515245 + 12345) % 110;
    for (std::size_t i = 0; i < len; ++i) out += static_cast<char>('!' + (seed + i * 7) % 90);
    out += "\r\n";
  }
  return out;
}

// A colour change every few characters, the way syntax-highlighted output
// and coloured diffs look.
std::string coloured_text(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  unsigned n = 0;
  while (out.size() < bytes) {
    for (int w = 0; w < 12; ++w, ++n) {
      switch (n % 4) {
        case 0: out += "\x1b[38;5;" + std::to_string(n % 256) + "m"; break;
        case 1: out += "\x1b[1;3" + std::to_string(n % 8) + "m"; break;
        case 2: out += "\x1b[38;2;" + std::to_string(n % 256) + ";100;" + std::to_string((n * 7) % 256) + "m"; break;
        default: out += "\x1b[0m"; break;
      }
      out += "word";
      out += static_cast<char>('a' + n % 26);
      out += ' ';
    }
    out += "\x1b[m\r\n";
  }
  return out;
}

// Throughput of the state machine alone (emu::Terminal) or with the history
// layer above it (emu::Emulator).
template <class Emu>
double emulator_mbps(const std::string& data, std::uint16_t cols = 120, std::uint16_t rows = 40,
                     std::size_t chunk = 64 * 1024) {
  Emu t(cols, rows);
  auto start = Clock::now();
  for (std::size_t pos = 0; pos < data.size(); pos += chunk)
    t.feed(std::string_view(data).substr(pos, chunk));
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(data.size()) / s / 1e6;
}

// `n` lines of coloured words filling `width` columns, the way a coloured
// listing or a syntax-highlighted file looks.
std::string coloured_lines(std::size_t n, std::size_t width) {
  std::string out;
  unsigned k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t col = 0;
    while (col + 8 < width) {
      ++k;
      if (k % 3 == 0) out += "\x1b[0m";
      else out += "\x1b[" + std::to_string(k % 2 ? 1 : 0) + ";3" + std::to_string(k % 8) + "m";
      out += "word";
      out += static_cast<char>('a' + k % 26);
      out += static_cast<char>('a' + (k * 7) % 26);
      out += ' ';
      col += 7;
    }
    out += "\x1b[0m\r\n";
  }
  return out;
}

void repaint_figures(std::uint16_t cols, std::uint16_t rows, int rounds) {
  emu::Emulator e(cols, rows);
  e.feed(coloured_lines(2000 + rows, cols));
  std::string snap;
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) snap = e.render_snapshot(emu::Emulator::kAllHistory, false);
  double repaint = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
  std::uint64_t carried = 0;
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    emu::Emulator client(cols, rows);
    client.feed(snap);
    carried = client.history_available();
  }
  double replay = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
  std::printf("repaint %3ux%-3u full history: %8.1f us, %7zu bytes (%llu of %llu history lines); "
              "feeding it to a second emulator %8.1f us, ratio %.2f\n",
              cols, rows, repaint * 1e6, snap.size(),
              static_cast<unsigned long long>(carried),
              static_cast<unsigned long long>(e.history_available()), replay * 1e6, repaint / replay);
}

void history_memory(const char* what, const std::string& lines, std::uint16_t cols) {
  emu::Emulator e(cols, 24);
  e.feed(lines);
  std::size_t busy = e.history_store().memory_bytes();
  e.compact_history();
  std::size_t idle = e.history_store().memory_bytes();
  std::size_t as_cells = e.history_store().size() * cols * sizeof(emu::Cell);
  std::printf("history of %zu %s lines at %u columns: %7.1f KiB while busy, %7.1f KiB after idle "
              "upkeep (goal: a few hundred KiB); as cells %7.1f KiB, ratio %.3f\n",
              e.history_store().size(), what, cols, busy / 1024.0, idle / 1024.0,
              as_cells / 1024.0, static_cast<double>(idle) / static_cast<double>(as_cells));
}

double pty_cat_mbps(const std::string& data) {
  char path[] = "/tmp/quarlo-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || !write_all(fd, data.data(), data.size())) {
    std::perror("temp file");
    std::exit(1);
  }
  ::close(fd);
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    std::perror("openpty");
    std::exit(1);
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios tio{};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  auto start = Clock::now();
  auto pid = spawn_process({.argv = {"cat", path}, .stdin_fd = kDevNull, .stdout_fd = slave});
  if (!pid) {
    std::fprintf(stderr, "cat: %s\n", pid.error().c_str());
    std::exit(1);
  }
  ::close(slave);
  std::string buf(64 * 1024, '\0');
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  wait_exit_status(*pid);
  ::close(master);
  ::unlink(path);
  return static_cast<double>(total) / s / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  std::string plain = plain_text(mb << 20);
  std::string coloured = coloured_text(mb << 20);
  emulator_mbps<emu::Terminal>(plain.substr(0, 1 << 20));  // warm up
  double pty = pty_cat_mbps(plain);
  double e_plain = emulator_mbps<emu::Terminal>(plain);
  double e_colour = emulator_mbps<emu::Terminal>(coloured);
  std::printf("raw pseudo-terminal (cat):   %8.1f MB/s\n", pty);
  std::printf("emulator, plain text:        %8.1f MB/s   %.2fx the pseudo-terminal (goal 1.5x)\n",
              e_plain, e_plain / pty);
  std::printf("emulator, dense SGR colour:  %8.1f MB/s   %.2fx the pseudo-terminal (goal 0.5x)\n",
              e_colour, e_colour / pty);
  double h_plain = emulator_mbps<emu::Emulator>(plain);
  double h_colour = emulator_mbps<emu::Emulator>(coloured);
  std::printf("with history capture, plain: %8.1f MB/s   %.2fx the pseudo-terminal, %.2fx without capture\n",
              h_plain, h_plain / pty, h_plain / e_plain);
  std::printf("with history capture, SGR:   %8.1f MB/s   %.2fx the pseudo-terminal, %.2fx without capture\n",
              h_colour, h_colour / pty, h_colour / e_colour);

  // What a session host does while a program floods an 80x24 terminal: the
  // pseudo-terminal hands it about 4 KiB a read.
  double s_plain = emulator_mbps<emu::Terminal>(plain, 80, 24, 4096);
  double s_hist = emulator_mbps<emu::Emulator>(plain, 80, 24, 4096);
  std::printf("80x24, 4 KiB reads, plain: %8.1f MB/s alone, %8.1f MB/s with history capture (%.2fx)\n",
              s_plain, s_hist, s_hist / s_plain);

  repaint_figures(80, 24, 200);
  repaint_figures(300, 100, 50);

  std::string plain_lines;
  for (int i = 0; i < 2100; ++i) plain_lines += "plain line " + std::to_string(i) + " " + std::string(60, '.') + "\r\n";
  history_memory("plain", plain_lines, 80);
  history_memory("coloured", coloured_lines(2100, 80), 80);
  history_memory("coloured", coloured_lines(2100, 300), 300);
  return 0;
}
