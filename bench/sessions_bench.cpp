// Memory of idle sessions: 100 sessions started through the session backend
// (each a real `quarlo session-host` running `sleep`), and the proportional
// set size (PSS, from /proc/<pid>/smaps_rollup) of each host next to that of
// dtach's master process for the same 100 sessions, measured in one run.
// dtach is optional (`apt-get install dtach`); without it only the hosts
// are measured. Goal: at most 1 MiB PSS per idle host.
//
//   build/release/bench/bench-sessions [sessions]      (default 100)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_basics.h"
#include "lib/env.h"
#include "lib/spawn.h"
#include "platform/peer_cred.h"
#include "foundation/run_dir.h"
#include "session_backend/launch.h"
#include "session_backend/size_pins.h"
#include "session_host/client.h"
#include "session_host/protocol.h"

using namespace quarlo;
using quarlo::bench::die;

namespace {

// Pss of a process in KiB, or nothing.
std::optional<long> pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value >> unit;
      return value;
    }
    std::getline(in, unit);
  }
  return std::nullopt;
}

// The process that serves a Unix socket.
std::optional<pid_t> socket_owner(const std::string& path) {
  auto fd = unix_connect(path);
  if (!fd) return std::nullopt;
  auto pid = peer_pid(fd->get());
  if (!pid || *pid <= 0) return std::nullopt;
  return *pid;
}

std::vector<std::string> cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  std::string word;
  while (std::getline(in, word, '\0')) argv.push_back(word);
  return argv;
}

// Live processes whose command line starts with `program` and holds `word`:
// the peer credentials of a socket name whoever listened first, and dtach's
// master daemonises after that, so its pid is found by its command line.
std::vector<pid_t> processes_with(const std::string& program, const std::string& word) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    auto argv = cmdline_of(pid);
    if (argv.empty() || std::filesystem::path(argv[0]).filename() != program) continue;
    if (std::find(argv.begin(), argv.end(), word) != argv.end()) out.push_back(pid);
  }
  return out;
}

// The processes whose parent is one of `parents`.
std::vector<pid_t> children_of(const std::vector<pid_t>& parents) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": the name may hold spaces, so from its end.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (std::find(parents.begin(), parents.end(), ppid) != parents.end())
      out.push_back(std::stoi(name));
  }
  return out;
}

// Ends every process in the list and waits until none is left.
void end_all(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) ::kill(p, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    bool any = false;
    for (pid_t p : pids) any = any || ::kill(p, 0) == 0;
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (pid_t p : pids) ::kill(p, SIGKILL);
}

struct Figures {
  long total = 0;
  long max = 0;
  std::size_t measured = 0;
};

Figures measure(const std::vector<pid_t>& pids) {
  Figures f;
  for (pid_t p : pids) {
    if (auto kib = pss_kib(p)) {
      f.total += *kib;
      f.max = std::max(f.max, *kib);
      ++f.measured;
    }
  }
  return f;
}

void print(const char* what, const Figures& f) {
  if (f.measured == 0) {
    std::printf("%-14s no process measured\n", what);
    return;
  }
  std::printf("%-14s %3zu processes  PSS mean %6.1f KiB  max %6ld KiB  total %8.1f MiB\n", what,
              f.measured, static_cast<double>(f.total) / static_cast<double>(f.measured), f.max,
              static_cast<double>(f.total) / 1024.0);
}

// Session start to first screen: a host started through the backend, then a
// client's first screen holding the shell's prompt. Milliseconds, sorted.
std::vector<double> start_to_first_screen(const std::string& home, int count, int first_index) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    SpawnRequest r;
    r.id = "start-" + std::to_string(first_index + i);
    r.cwd = home;
    r.command = "PS1='ready> ' exec /bin/sh";
    const auto t0 = std::chrono::steady_clock::now();
    if (auto st = launch_session_host(r); !st) die("launch " + r.id + ": " + st.error().text());
    protocol::Hello hello = daemon_hello();
    hello.role = protocol::ClientRole::kInteractive;
    hello.snapshot = true;
    auto conn = connect_session(r.id, hello);
    if (!conn) die("connect " + r.id);
    std::string seen;
    while (seen.find("ready>") == std::string::npos) {
      auto f = read_frame(*conn);
      if (!f) die("read " + r.id + ": " + f.error().text + " (seen: " + seen + ")");
      if (f->type == protocol::FrameType::kSnapshot) {
        if (auto snap = protocol::parse_snapshot(f->payload)) seen += snap->repaint;
      } else if (f->type == protocol::FrameType::kOutput) {
        if (auto out = protocol::parse_output(f->payload)) seen += out->bytes;
      }
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count());
    close_connection(*conn);
    SizePins pins;
    (void)kill_session(pins, r.id);
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

// The same for tmux: new-session -d, then capture-pane until the prompt. A
// start whose prompt never shows within a few seconds is left out and
// counted in `failed`.
std::vector<double> tmux_start_to_first_screen(const std::string& socket, int count, int& failed) {
  std::vector<double> ms;
  failed = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = "start" + std::to_string(i);
    const auto t0 = std::chrono::steady_clock::now();
    SpawnOptions o;
    o.argv = {"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-s", name,
              "PS1='ready> ' exec /bin/sh"};
    o.stdin_fd = o.stdout_fd = o.stderr_fd = kDevNull;
    if (auto pid = spawn_process(o)) (void)wait_exit_status(*pid);
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
      auto r = run_capture({.argv = {"tmux", "-S", socket, "capture-pane", "-p", "-t", name},
                            .stdin_fd = kDevNull, .stderr_fd = kDevNull},
                           std::chrono::seconds(5));
      if (!r) break;
      shown = r->out.find("ready>") != std::string::npos;
    }
    if (!shown) {
      ++failed;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count());
    SpawnOptions k;
    k.argv = {"tmux", "-S", socket, "kill-session", "-t", name};
    k.stdin_fd = k.stdout_fd = k.stderr_fd = kDevNull;
    if (auto pid = spawn_process(k)) (void)wait_exit_status(*pid);
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

void print_start(const char* what, const std::vector<double>& ms) {
  if (ms.empty()) return;
  std::printf("%-34s p50 %6.1f ms  max %6.1f ms\n", what, ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  env_init();
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;
  char tmpl[] = "/tmp/qbs-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const std::string home = tmpl;
  env_set("HOME", home);
  env_set("QUARLO_SESSION_HOST_BIN", QUARLO_BIN);
  env_set("QUARLO_SESSION_HOST_LOG", home + "/session-host.log");

  constexpr int kStarts = 20;
  const auto start_idle = start_to_first_screen(home, kStarts, 0);

  const std::vector<std::string> ids = bench::launch_idle_sessions(home, n);
  std::vector<pid_t> hosts;
  const auto run_env = run_dir_env();
  for (const auto& id : ids) {
    auto sock = run_env ? find_session_socket(*run_env, id) : std::nullopt;
    if (auto pid = sock ? socket_owner(*sock) : std::nullopt) hosts.push_back(*pid);
  }

  std::vector<pid_t> dtachs;
  const std::string dtach_dir = home + "/dtach";
  std::filesystem::create_directories(dtach_dir);
  const bool have_dtach = find_program("dtach", env_get("PATH").value_or("")).has_value();
  if (have_dtach) {
    for (int i = 0; i < n; ++i) {
      const std::string sock = dtach_dir + "/" + std::to_string(i);
      SpawnOptions o;
      o.argv = {"dtach", "-n", sock, "-Ez", "/bin/sh", "-c", "exec sleep 86400"};
      o.stdin_fd = o.stdout_fd = o.stderr_fd = kDevNull;
      auto pid = spawn_process(o);
      if (!pid) die("dtach: " + pid.error());
      (void)wait_exit_status(*pid);  // dtach -n returns once its master runs
      for (pid_t master : processes_with("dtach", sock)) dtachs.push_back(master);
    }
  }

  // tmux: one private server holding all the sessions; its share per session.
  const std::string tmux_socket = home + "/tmux.sock";
  const bool have_tmux = find_program("tmux", env_get("PATH").value_or("")).has_value();
  std::vector<pid_t> tmux_server;
  if (have_tmux) {
    for (int i = 0; i < n; ++i) {
      SpawnOptions o;
      o.argv = {"tmux", "-S", tmux_socket, "-f", "/dev/null", "new-session", "-d",
                "-s", "s" + std::to_string(i), "exec sleep 86400"};
      o.stdin_fd = o.stdout_fd = o.stderr_fd = kDevNull;
      auto pid = spawn_process(o);
      if (!pid) die("tmux: " + pid.error());
      (void)wait_exit_status(*pid);
    }
    tmux_server = processes_with("tmux", tmux_socket);
  }

  // Let start-up work (the login-shell probe, first output) settle.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("%d idle sessions\n", n);
  const Figures host_figures = measure(hosts);
  print("session-host", host_figures);
  if (have_dtach) {
    const Figures dtach_figures = measure(dtachs);
    print("dtach", dtach_figures);
    if (host_figures.measured && dtach_figures.measured && dtach_figures.total)
      std::printf("ratio host/dtach %.2f\n",
                  static_cast<double>(host_figures.total) / static_cast<double>(dtach_figures.total));
  } else {
    std::printf("dtach             not installed; reference skipped (apt-get install dtach)\n");
  }
  if (have_tmux) {
    const Figures t = measure(tmux_server);
    if (t.measured)
      std::printf("tmux           1 server for %d sessions  PSS %ld KiB, %.1f KiB per session\n", n,
                  t.total, static_cast<double>(t.total) / n);
    else
      std::printf("tmux           no server found\n");
  } else {
    std::printf("tmux              not installed; reference skipped (apt-get install tmux)\n");
  }
  std::printf("goal: at most 1024 KiB PSS per idle host (stretch: 512 KiB)\n");

  const auto start_busy = start_to_first_screen(home, kStarts, kStarts);
  std::printf("\nsession start to first screen (%d starts each)\n", kStarts);
  print_start("session host, 0 sessions running", start_idle);
  print_start(("session host, " + std::to_string(n) + " sessions running").c_str(), start_busy);
  if (have_tmux) {
    int failed = 0;
    print_start("tmux new-session + capture-pane",
                tmux_start_to_first_screen(home + "/tmux-start.sock", kStarts, failed));
    if (failed > 0) std::printf("tmux: %d of %d starts never showed their prompt\n", failed, kStarts);
  }
  std::printf("goal: at most 60 ms at p50\n");

  SizePins pins;
  for (const auto& id : ids) (void)kill_session(pins, id);
  // Every process this bench started ends: dtach's masters (their sessions'
  // programs follow when the terminal goes), the tmux server with its panes.
  // Their programs first, found while their parents still run.
  std::vector<pid_t> programs = children_of(dtachs);
  for (pid_t p : children_of(tmux_server)) programs.push_back(p);
  end_all(programs);
  end_all(dtachs);
  if (have_tmux) {
    SpawnOptions o;
    o.argv = {"tmux", "-S", tmux_socket, "kill-server"};
    o.stdin_fd = o.stdout_fd = o.stderr_fd = kDevNull;
    if (auto pid = spawn_process(o)) (void)wait_exit_status(*pid);
    end_all(tmux_server);
  }

  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
