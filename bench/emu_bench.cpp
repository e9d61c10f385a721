// Terminal emulator throughput on plain text and on densely coloured text,
// next to the throughput of `cat` through a raw pseudo-terminal measured in
// the same run: the emulator must never be what slows a session down.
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
#include "session_host/emu_terminal.h"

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

double emulator_mbps(const std::string& data) {
  emu::Terminal t(120, 40);
  constexpr std::size_t kChunk = 64 * 1024;
  auto start = Clock::now();
  for (std::size_t pos = 0; pos < data.size(); pos += kChunk)
    t.feed(std::string_view(data).substr(pos, kChunk));
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(data.size()) / s / 1e6;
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
  emulator_mbps(plain.substr(0, 1 << 20));  // warm up
  double pty = pty_cat_mbps(plain);
  double e_plain = emulator_mbps(plain);
  double e_colour = emulator_mbps(coloured);
  std::printf("raw pseudo-terminal (cat):   %8.1f MB/s\n", pty);
  std::printf("emulator, plain text:        %8.1f MB/s   %.2fx the pseudo-terminal (goal 1.5x)\n",
              e_plain, e_plain / pty);
  std::printf("emulator, dense SGR colour:  %8.1f MB/s   %.2fx the pseudo-terminal (goal 0.5x)\n",
              e_colour, e_colour / pty);
  return 0;
}
