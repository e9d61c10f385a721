// A session seen through the daemon's session socket (GET /ws): one
// authenticated WebSocket client of a real `quarlo server`, attached to a
// real `quarlo session-host` running /bin/sh. Measured next to the same shell
// on a bare pseudo-terminal read by this process, and next to tmux (a private
// server, with a client attached on a pseudo-terminal read here) when tmux
// is installed, all in the same run:
//
// - throughput: `cat` of a large file, timed from typing the command until an
//   end marker printed after it shows in the stream (the daemon and tmux both
//   repaint a screen, so the marker is the one fair finish line);
// - keystroke echo: single keys typed one at a time into `cat >/dev/null`,
//   each waiting for its echo, p50 and p99;
// - the attention feed's share: every output chunk of a viewed session also
//   goes through the attention store on the hub's pump thread, so the same
//   bytes, as the terminal delivers them, are fed to a store here and the
//   time compared with the /ws time (the figure with the feed off is the
//   /ws time minus this);
// - the CPU time the session host and the daemon spend per 100 MB of /ws;
// - keystroke echo also through `quarlo native-attach` (the session host's
//   own client, on a session of its own);
// - session start to first screen through the daemon: POST /admin/sessions,
//   then a /ws viewer's first output, with no other session running (in
//   turns with `tmux new-session` + `capture-pane` until its first screen,
//   when tmux is installed) and with 100 idle ones.
//
// Every process it starts (daemon, hosts, shells, tmux) is ended before it
// returns, and it says so.
//
//   build/release/bench/bench-ws [megabytes [runs [keystrokes]]]   (default 100 MB, 5 runs, 2000)
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "attention/attention.h"
#include "auth/request_auth.h"
#include "lib/encoding.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/spawn.h"
#include "lib/pseudo_terminal.h"
#include "payload.h"
#include "session_paths.h"

using namespace quarlo;
using namespace quarlo::bench;

namespace {

std::unique_ptr<PtyPath> raw_shell(const std::string& home, pid_t& pid) {
  auto pty = open_pty(kCols, kRows);
  if (!pty) die("openpty: " + pty.error());
  SpawnOptions so;
  so.argv = {"/bin/sh"};
  so.env = child_env(home);
  so.cwd = home;
  so.controlling_tty = pty->slave.get();
  auto p = spawn_process(so);
  if (!p) die("/bin/sh: " + p.error());
  pid = *p;
  pty->slave.reset();
  return std::make_unique<PtyPath>(std::move(pty->master));
}

// `quarlo native-attach` on a pseudo-terminal read here, joined to a
// session of its own (the /ws viewer's session is not disturbed).
std::unique_ptr<PtyPath> native_attach_shell(const std::string& home, const std::string& session,
                                             pid_t& pid) {
  auto pty = open_pty(kCols, kRows);
  if (!pty) die("openpty: " + pty.error());
  SpawnOptions so;
  so.argv = {QUARLO_BIN, "native-attach", session};
  so.env = child_env(home);
  so.controlling_tty = pty->slave.get();
  auto p = spawn_process(so);
  if (!p) die("native-attach: " + p.error());
  pid = *p;
  pty->slave.reset();
  auto path = std::make_unique<PtyPath>(std::move(pty->master));
  // Its first screen comes after it has made the terminal raw, flushing what
  // was typed before: typing earlier could be lost.
  (void)path->read_some();
  return path;
}

// User plus system CPU seconds a process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are plain.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One admin request on a connection of its own; the answer's status.
unsigned admin_call(std::uint16_t port, const std::string& token, beast::http::verb method,
                    const std::string& target, const std::string& body = "") {
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  beast::http::request<beast::http::string_body> req{method, target, 11};
  req.set(beast::http::field::host, "127.0.0.1");
  req.set(beast::http::field::authorization, "Bearer " + token);
  if (!body.empty()) {
    req.set(beast::http::field::content_type, "application/json");
    req.body() = body;
  }
  req.prepare_payload();
  beast::http::write(sock, req);
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(sock, buf, res);
  return res.result_int();
}

// Session start to first screen the way a person starts one: the admin
// route starts it, then a /ws viewer attaches (the daemon starts the
// session's hub and its attach client) and gets its first output. The
// session is ended after each. Milliseconds, each list sorted: the whole,
// the start request's answer, and the viewer's part (connect to output).
struct StartTimes {
  std::vector<double> total, request, attach;
};

// One start through the daemon, added to `t`.
void one_daemon_start(std::uint16_t port, const std::string& token, const unsigned char* sk,
                      const std::string& home, const std::string& id, StartTimes& t) {
  auto ms_since = [](Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
  };
  const auto t0 = Clock::now();
  const unsigned status = admin_call(port, token, beast::http::verb::post, "/admin/sessions",
                                     json_text({{"id", id}, {"cwd", home}}));
  if (status != 201) die("POST /admin/sessions answered " + std::to_string(status));
  t.request.push_back(ms_since(t0));
  {
    const auto t1 = Clock::now();
    WsPath viewer(port, sk, id);
    (void)viewer.read_some();
    t.attach.push_back(ms_since(t1));
    t.total.push_back(ms_since(t0));
  }
  (void)admin_call(port, token, beast::http::verb::delete_, "/admin/sessions/" + id);
}

void sort_times(StartTimes& t) {
  for (auto* v : {&t.total, &t.request, &t.attach}) std::sort(v->begin(), v->end());
}

StartTimes daemon_start_ms(std::uint16_t port, const std::string& token, const unsigned char* sk,
                           const std::string& home, int count, const std::string& prefix) {
  StartTimes t;
  for (int i = 0; i < count; ++i) one_daemon_start(port, token, sk, home, prefix + std::to_string(i), t);
  sort_times(t);
  return t;
}

// The peer's session start to first screen: `tmux new-session` of a shell
// on a private server, then `capture-pane` until the screen shows anything
// (the prompt). The session is killed after each.
double tmux_start_ms(const std::string& home, const std::string& socket_name, int n) {
  auto env = child_env(home);
  env["TMUX_TMPDIR"] = home;
  env.erase("TMUX");
  auto tmux = [&](std::vector<std::string> args, std::string* out) {
    SpawnOptions so;
    so.argv = {"tmux", "-L", socket_name, "-f", "/dev/null"};
    so.argv.insert(so.argv.end(), args.begin(), args.end());
    so.env = env;
    auto r = run_capture(so, std::chrono::seconds(30), false);
    if (!r || r->exit_status != 0) die("tmux " + args.front() + " failed");
    if (out) *out = r->out;
  };
  const std::string name = "start-" + std::to_string(n);
  const auto t0 = Clock::now();
  tmux({"new-session", "-d", "-s", name, "-x", std::to_string(kCols), "-y", std::to_string(kRows),
        "-c", home, "/bin/sh"},
       nullptr);
  std::string screen;
  for (;;) {
    tmux({"capture-pane", "-p", "-t", name}, &screen);
    if (screen.find_first_not_of(" \n") != std::string::npos) break;
    if (Clock::now() - t0 > std::chrono::seconds(30)) die("tmux showed no screen");
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  tmux({"kill-session", "-t", name}, nullptr);
  return ms;
}

struct Tmux {
  std::string socket_name;
  std::map<std::string, std::string> env;
  pid_t client = -1;
};

std::unique_ptr<PtyPath> tmux_shell(const std::string& home, Tmux& t) {
  t.socket_name = "quarlo-bench-ws-" + std::to_string(::getpid());
  t.env = child_env(home);
  t.env["TMUX_TMPDIR"] = home;
  t.env.erase("TMUX");
  SpawnOptions so;
  so.argv = {"tmux", "-L", t.socket_name, "-f", "/dev/null", "new-session", "-d", "-s", "bench",
             "-x", std::to_string(kCols), "-y", std::to_string(kRows), "-c", home, "/bin/sh"};
  so.env = t.env;
  so.stdin_fd = so.stdout_fd = so.stderr_fd = kDevNull;
  auto server = spawn_process(so);
  if (!server || wait_exit_status(*server) != 0) die("tmux new-session failed");
  auto pty = open_pty(kCols, kRows);
  if (!pty) die("openpty: " + pty.error());
  SpawnOptions co;
  co.argv = {"tmux", "-L", t.socket_name, "attach-session", "-t", "bench"};
  co.env = t.env;
  co.controlling_tty = pty->slave.get();
  auto client = spawn_process(co);
  if (!client) die("tmux attach: " + client.error());
  t.client = *client;
  pty->slave.reset();
  return std::make_unique<PtyPath>(std::move(pty->master));
}

void stop_tmux(Tmux& t) {
  SpawnOptions so;
  so.argv = {"tmux", "-L", t.socket_name, "kill-server"};
  so.env = t.env;
  so.stdin_fd = so.stdout_fd = so.stderr_fd = kDevNull;
  if (auto p = spawn_process(so)) wait_exit_status(*p);
  if (t.client > 0) wait_exit_status(t.client);
}

struct Figures {
  std::vector<double> mbs;
  std::uint64_t received = 0;
  std::vector<double> echo_us;
  double best() const { return mbs.empty() ? 0 : *std::max_element(mbs.begin(), mbs.end()); }
  double median() const {
    if (mbs.empty()) return 0;
    auto s = mbs;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

void print_throughput(const char* what, const Figures& f) {
  std::printf("%-22s %7.1f / %7.1f MB/s   (%.0f kB reached the reader in the last run)\n", what,
              f.best(), f.median(), static_cast<double>(f.received) / 1e3);
}

void print_echo(const char* what, const Figures& f) {
  std::printf("%-22s p50 %7.0f us   p99 %7.0f us   max %7.0f us\n", what, percentile(f.echo_us, 0.50),
              percentile(f.echo_us, 0.99), f.echo_us.empty() ? 0.0 : f.echo_us.back());
}

// Seconds the attention store's feed takes for the payload as a terminal
// delivers it (LF as CR LF), in chunks of the hub's read size, with a
// capture hook installed as the daemon installs one.
double attention_feed_seconds(const bench::Payload& payload) {
  constexpr std::size_t kChunk = 8192;
  AttentionHooks hooks;
  hooks.capture = [](std::string_view) { return std::optional<std::string>(); };
  AttentionStore store(AuthClocks{}, std::move(hooks));
  const std::optional<std::string> agent = "shell";
  std::ifstream in(payload.path, std::ios::binary);
  std::string raw(kChunk / 2, '\0'), chunk;
  double total = 0;
  while (in.read(raw.data(), static_cast<std::streamsize>(raw.size())) || in.gcount() > 0) {
    chunk.clear();
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      if (raw[static_cast<std::size_t>(i)] == '\n') chunk += '\r';
      chunk += raw[static_cast<std::size_t>(i)];
    }
    const auto t0 = Clock::now();
    attention_feed_output(store, kSession, agent, chunk);
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  env_init();
  if (sodium_init() < 0) die("libsodium did not start");
  const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int keystrokes = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2000;

  char tmpl[] = "/tmp/qwb-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const std::string home = tmpl;
  env_set("HOME", home);
  const bench::Payload payload = bench::write_payload(home, mb * 1000000);

  std::optional<BenchDevice> device(std::in_place, home);

  const std::uint16_t port = free_port();
  const pid_t daemon = start_daemon(home, port);
  std::string token;
  std::ifstream(home + "/.quarlo/token") >> token;
  // The daemon's first start also probes the login shell's PATH, once: shown
  // on its own.
  const auto first_start_ms = daemon_start_ms(port, token, device->sk, home, 1, "first-");
  constexpr int kStarts = 10;
  const bool have_tmux = find_program("tmux", env_get("PATH").value_or("")).has_value();
  const std::string start_socket = "quarlo-bench-start-" + std::to_string(::getpid());
  // In turns with tmux's, so a load that comes and goes falls on both.
  StartTimes start_alone_ms;
  std::vector<double> tmux_start;
  if (have_tmux) (void)tmux_start_ms(home, start_socket, -1);  // its server's first start
  for (int i = 0; i < kStarts; ++i) {
    one_daemon_start(port, token, device->sk, home, "alone-" + std::to_string(i), start_alone_ms);
    if (have_tmux) tmux_start.push_back(tmux_start_ms(home, start_socket, i));
  }
  sort_times(start_alone_ms);
  std::sort(tmux_start.begin(), tmux_start.end());
  if (have_tmux) {
    SpawnOptions so;
    so.argv = {"tmux", "-L", start_socket, "kill-server"};
    auto env = child_env(home);
    env["TMUX_TMPDIR"] = home;
    so.env = env;
    so.stdin_fd = so.stdout_fd = so.stderr_fd = kDevNull;
    if (auto p = spawn_process(so)) wait_exit_status(*p);
  }
  const pid_t host = start_host(home);
  WsPath ws(port, device->sk);

  pid_t raw_pid = -1;
  auto raw = raw_shell(home, raw_pid);

  Tmux tmux;
  std::unique_ptr<PtyPath> tmux_path;
  if (have_tmux) tmux_path = tmux_shell(home, tmux);

  struct Entry {
    const char* name;
    Path* path;
    Figures f;
  };
  std::vector<Entry> paths = {{"raw pseudo-terminal", raw.get(), {}}, {"/ws (daemon)", &ws, {}}};
  if (tmux_path) paths.push_back({"tmux", tmux_path.get(), {}});

  std::printf("bench-ws: cat of %llu MB (%d runs each, best / median), then %d keystrokes, "
              "%ux%u terminal\n",
              static_cast<unsigned long long>(mb), runs, keystrokes, kCols, kRows);
  std::fflush(stdout);
  // Alternate the paths so a busy machine weighs on all alike.
  double host_cpu = 0, daemon_cpu = 0;
  for (int i = 0; i < runs; ++i) {
    for (auto& e : paths) {
      const double host_before = cpu_seconds(host), daemon_before = cpu_seconds(daemon);
      const Throughput t = throughput(*e.path);
      if (e.path == &ws) {
        host_cpu += cpu_seconds(host) - host_before;
        daemon_cpu += cpu_seconds(daemon) - daemon_before;
      }
      e.f.mbs.push_back(mb_per_s(payload, t));
      e.f.received = t.received;
    }
  }
  // native-attach takes part in the echo only, on a session of its own.
  constexpr const char* kNativeSession = "bench-native";
  const pid_t native_host = start_host(home, kNativeSession);
  pid_t native_pid = -1;
  auto native = native_attach_shell(home, kNativeSession, native_pid);
  paths.push_back({"native-attach", native.get(), {}});
  for (auto& e : paths) e.f.echo_us = echo_latencies(*e.path, keystrokes);

  std::printf("\nthroughput (file bytes over the time until the end marker showed)\n");
  for (auto& e : paths)
    if (!e.f.mbs.empty()) print_throughput(e.name, e.f);
  if (!have_tmux) std::printf("%-22s not installed; reference skipped (apt-get install tmux)\n", "tmux");
  const Figures& r = paths[0].f;
  const Figures& w = paths[1].f;
  std::vector<double> turn_ratios;
  for (std::size_t i = 0; i < w.mbs.size() && i < r.mbs.size(); ++i)
    turn_ratios.push_back(w.mbs[i] / r.mbs[i]);
  std::sort(turn_ratios.begin(), turn_ratios.end());
  std::printf("/ws against the raw pseudo-terminal: %.2fx best, %.2fx median, turns %.2f-%.2fx "
              "(goal at least 0.9x at the median: %s)\n",
              w.best() / r.best(), w.median() / r.median(), turn_ratios.front(), turn_ratios.back(),
              w.median() / r.median() >= 0.9 ? "met" : "MISSED");
  if (have_tmux)
    std::printf("/ws against tmux:                    %.2fx best, %.2fx median (goal at least 1.5x)\n",
                w.best() / paths[2].f.best(), w.median() / paths[2].f.median());

  const double per_100mb = 100e6 / (static_cast<double>(payload.bytes) * runs);
  std::printf("CPU time per 100 MB of /ws: session host %.2f s, daemon %.2f s\n",
              host_cpu * per_100mb, daemon_cpu * per_100mb);

  const double feed_s = attention_feed_seconds(payload);
  const double ws_s = static_cast<double>(payload.bytes) / 1e6 / w.median();
  std::printf("attention feed of the same bytes: %.3f s, %.1f%% of the median /ws time "
              "(/ws without it: about %.1f MB/s; goal at most 10%%)\n",
              feed_s, 100.0 * feed_s / ws_s, static_cast<double>(payload.bytes) / 1e6 / (ws_s - feed_s));

  std::printf("\nkeystroke echo, %d single keys into `cat >/dev/null`, each awaited\n", keystrokes);
  for (auto& e : paths) print_echo(e.name, e.f);
  if (!have_tmux) std::printf("%-22s not installed; reference skipped (apt-get install tmux)\n", "tmux");
  std::printf("goal: /ws echo p50 at most 250 us, p99 at most 800 us on loopback (now %.0f / %.0f us)\n",
              percentile(w.echo_us, 0.50), percentile(w.echo_us, 0.99));
  if (have_tmux) {
    const Figures& n = paths.back().f;
    const Figures& t = paths[2].f;
    std::printf("native-attach against tmux: p50 %.0f / %.0f us, p99 %.0f / %.0f us (goal: at most "
                "tmux's)\n",
                percentile(n.echo_us, 0.50), percentile(t.echo_us, 0.50),
                percentile(n.echo_us, 0.99), percentile(t.echo_us, 0.99));
  }

  // The same starts with 100 idle sessions beside them.
  constexpr int kIdle = 100;
  std::vector<pid_t> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(start_host(home, "idle-" + std::to_string(i)));
  const auto start_busy_ms = daemon_start_ms(port, token, device->sk, home, kStarts, "busy-");
  for (pid_t p : idle) stop_host(p);
  device.reset();  // the key is needed only to sign in

  std::printf("\nsession start to first screen through the daemon (POST /admin/sessions, then "
              "a /ws viewer), %d starts each\n", kStarts);
  for (const auto& [label, t] : {std::pair<const char*, const StartTimes*>{"no other session", &start_alone_ms},
                                 {"100 idle sessions", &start_busy_ms}}) {
    std::printf("%-22s p50 %7.1f ms   max %7.1f ms   (goal: at most 60 ms at p50)\n", label,
                t->total[kStarts / 2], t->total.back());
    std::printf("%-22s p50 %7.1f ms   max %7.1f ms\n", "  of it: POST answered",
                t->request[kStarts / 2], t->request.back());
    std::printf("%-22s p50 %7.1f ms   max %7.1f ms\n", "  of it: /ws attach",
                t->attach[kStarts / 2], t->attach.back());
  }
  std::printf("%-22s %7.1f ms (the daemon's first start, which also probes the login shell)\n",
              "first start", first_start_ms.total.front());
  if (have_tmux) {
    const double ours = start_alone_ms.total[kStarts / 2], theirs = tmux_start[kStarts / 2];
    std::printf("%-22s p50 %7.1f ms   max %7.1f ms   (new-session + capture-pane until the "
                "first screen, in turns with ours)\n",
                "tmux", theirs, tmux_start.back());
    std::printf("session start against tmux: %.2fx at p50 (goal at most 2x: %s)\n", ours / theirs,
                ours / theirs <= 2.0 ? "met" : "MISSED");
  }
  std::fflush(stdout);

  if (have_tmux) stop_tmux(tmux);
  ::kill(native_pid, SIGKILL);
  wait_exit_status(native_pid);
  stop_host(native_host);
  ::kill(raw_pid, SIGKILL);
  wait_exit_status(raw_pid);
  stop_daemon_and_host(daemon, host);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::printf("\nbench-ws: ended every process it started (daemon, session hosts, shells%s)\n",
              have_tmux ? ", tmux servers" : "");
  return 0;
}
