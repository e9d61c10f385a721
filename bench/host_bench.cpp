// A session host's throughput: `cat` of a large file inside a real
// `quarlo session-host`, read by one client that asked for a snapshot (as an
// attach client does), next to the same `cat` through a bare
// pseudo-terminal read by this process in the same run. Then the host's
// memory once the output is through.
//
//   build/release/bench/bench-host [megabytes [runs]]      (default 100 MB, 5 runs)
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/spawn.h"
#include "payload.h"
#include "session_host/protocol.h"
#include "lib/pseudo_terminal.h"
#include "foundation/run_dir.h"
#include "session_host/client.h"

using namespace quarlo;
using quarlo::bench::Payload;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-host: %s\n", what.c_str());
  std::exit(1);
}

// `cat` on a pseudo-terminal opened as the host opens its own, read here.
double raw_terminal_seconds(const Payload& p) {
  auto pty = open_pty(80, 24);
  if (!pty) die("openpty: " + pty.error());
  const auto start = Clock::now();
  auto pid = spawn_process({.argv = {"cat", p.path}, .controlling_tty = pty->slave.get()});
  if (!pid) die("cat: " + pid.error());
  pty->slave.reset();
  std::string buf(65536, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(pty->master.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  wait_exit_status(*pid);
  if (total != p.through_terminal)
    std::fprintf(stderr, "bench-host: the terminal passed %llu bytes, expected %llu\n",
                 static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(p.through_terminal));
  return s;
}

std::string proc_status_field(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name + ":", 0) == 0) {
      auto v = line.substr(name.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  return "?";
}

struct HostRun {
  double seconds = 0;
  std::string rss, peak;
};

// The same `cat` inside a session host, started once the client is in; the
// clock stops when the client's stream has reached the last byte.
HostRun host_seconds(const std::string& dir, const Payload& p, const char* id) {
  auto env = run_dir_env();
  if (!env) die("no HOME");
  auto run_dir = prepare_run_dir(*env, id);
  if (!run_dir) die(run_dir.error());
  const std::string socket = session_socket_path(*run_dir, id);
  const std::string go = dir + "/go-" + id;

  SpawnOptions so;
  so.argv = {QUARLO_BIN, "session-host", id, "--cwd", dir, "--command",
             "while [ ! -e go-" + std::string(id) + " ]; do sleep 0.005; done; cat big.txt; exec sleep 600"};
  so.stdin_fd = kDevNull;
  so.stdout_fd = kDevNull;
  so.new_process_group = true;
  auto host = spawn_process(so);
  if (!host) die("session-host: " + host.error());
  UniqueFd sock;
  for (int i = 0; i < 1000 && !sock; ++i) {
    if (auto fd = unix_connect(socket)) sock = std::move(*fd);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!sock) die("the host never listened");

  protocol::Hello hello;
  hello.role = protocol::ClientRole::kAttach;
  hello.kind = protocol::ClientKind::kNative;
  hello.pid = static_cast<std::uint32_t>(::getpid());
  hello.snapshot = true;
  if (!send_all(sock.get(), protocol::encode_record_frame(protocol::FrameType::kHello, hello)))
    die("hello");

  std::string buf;
  std::string chunk(1 << 16, '\0');
  std::uint64_t reached = 0;
  bool started = false;
  Clock::time_point start;
  while (reached < p.through_terminal) {
    auto taken = protocol::take_frame(buf);
    if (!taken) die("bad frame from the host");
    if (*taken) {
      const auto& f = **taken;
      if (f.type == protocol::FrameType::kOutput) {
        if (auto o = protocol::parse_output(f.payload)) reached = o->offset + o->bytes.size();
      } else if (f.type == protocol::FrameType::kSnapshot) {
        if (auto s = protocol::parse_snapshot(f.payload); s.ok()) reached = s->header.seq;
      } else if (f.type == protocol::FrameType::kWelcome && !started) {
        UniqueFd g(::open(go.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (!g) die("cannot create " + go);
        start = Clock::now();
        started = true;
      }
      continue;
    }
    ssize_t n = ::recv(sock.get(), chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("the host closed the connection");
    buf.append(chunk.data(), static_cast<std::size_t>(n));
  }
  HostRun r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Let the idle upkeep run before reading the memory figures.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  r.rss = proc_status_field(*host, "VmRSS");
  r.peak = proc_status_field(*host, "VmHWM");
  // The child leads a session of its own; end it before the host.
  std::ifstream children("/proc/" + std::to_string(*host) + "/task/" + std::to_string(*host) +
                         "/children");
  pid_t child = 0;
  if (children >> child; child > 0) ::kill(-child, SIGKILL);
  ::kill(-*host, SIGKILL);
  wait_exit_status(*host);
  ::unlink(socket.c_str());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  env_init();
  const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  char tmpl[] = "/tmp/qhb-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = tmpl;
  env_set("HOME", dir);
  const Payload p = bench::write_payload(dir, mb * 1000000);

  // Alternate the two so a busy machine weighs on both alike; the figures
  // of a shared machine scatter, so show the best and the median of each.
  std::vector<double> raw, hosted;
  HostRun last;
  for (int i = 0; i < runs; ++i) {
    raw.push_back(static_cast<double>(p.bytes) / raw_terminal_seconds(p) / 1e6);
    last = host_seconds(dir, p, ("bench" + std::to_string(i)).c_str());
    hosted.push_back(static_cast<double>(p.bytes) / last.seconds / 1e6);
  }
  std::sort(raw.begin(), raw.end());
  std::sort(hosted.begin(), hosted.end());
  const double raw_best = raw.back(), raw_median = raw[raw.size() / 2];
  const double host_best = hosted.back(), host_median = hosted[hosted.size() / 2];
  std::printf("cat of %llu MB, %d runs each (best / median)\n", static_cast<unsigned long long>(mb),
              runs);
  std::printf("raw pseudo-terminal:              %7.1f / %7.1f MB/s\n", raw_best, raw_median);
  std::printf("through a session host, 1 client: %7.1f / %7.1f MB/s   %.2fx / %.2fx the "
              "pseudo-terminal (goal 0.7x)\n",
              host_best, host_median, host_best / raw_best, host_median / raw_median);
  std::printf("host memory after the last run:   %s resident, %s at its peak\n", last.rss.c_str(),
              last.peak.c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
