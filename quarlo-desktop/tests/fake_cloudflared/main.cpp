// A stand-in for `cloudflared` in the stale-tunnel tests: a real program
// (the clean-up knows a tunnel by its executable's name) that ignores its
// arguments. With QUARLO_FAKE_TUNNEL_UID it first becomes that user, as
// another user's tunnel would be. It then writes one byte to standard
// output and waits for its standard input to end, and exits 0: a process
// that ends by SIGTERM instead was stopped.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

int main() {
  if (const char* uid = std::getenv("QUARLO_FAKE_TUNNEL_UID")) {
    if (::setuid(static_cast<uid_t>(std::strtoul(uid, nullptr, 10))) != 0) return 2;
  }
  if (::write(STDOUT_FILENO, "r", 1) != 1) return 3;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return 0;
  }
}
