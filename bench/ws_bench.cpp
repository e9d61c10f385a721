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
//   each waiting for its echo, p50 and p99.
//
//   build/release/bench/bench-ws [megabytes [runs [keystrokes]]]   (default 100 MB, 3 runs, 2000)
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
#include <string>
#include <thread>
#include <vector>

#include "lib/encoding.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/spawn.h"
#include "payload.h"
#include "lib/pseudo_terminal.h"
#include "foundation/run_dir.h"
#include "session_host/client.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::uint16_t kCols = 80;
constexpr std::uint16_t kRows = 24;
constexpr const char* kDevice = "bench-phone";
constexpr const char* kSession = "ws-bench";
// The markers are printed by arithmetic so the echo of the typed command
// never contains them.
constexpr const char* kReadyCommand = "echo READY-$((1+1))\r";
constexpr const char* kReadyMark = "READY-2";
constexpr const char* kCatCommand = "cat big.txt; echo END-$((40+2))\r";
constexpr const char* kEndMark = "END-42";
constexpr const char* kTypingCommand = "echo TYPE-$((3+4)); cat >/dev/null\r";
constexpr const char* kTypingMark = "TYPE-7";
// Letters no escape sequence of a repainted screen ends with, nor a JSON
// escape holds, so finding one in a chunk means its echo arrived.
constexpr std::string_view kKeys = "aeiowxyz";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-ws: %s\n", what.c_str());
  std::exit(1);
}

std::uint16_t free_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One way into a shell: type into it, read what it shows.
class Path {
 public:
  virtual ~Path() = default;
  virtual void type(std::string_view keys) = 0;
  // The next piece of output (for /ws, the text of a stdout message).
  virtual std::string_view read_some() = 0;
  std::uint64_t received = 0;
};

// A pseudo-terminal master this process reads: the bare shell's, or that of
// a tmux client.
class PtyPath : public Path {
 public:
  explicit PtyPath(UniqueFd master) : master_(std::move(master)), buf_(1 << 16, '\0') {}
  void type(std::string_view keys) override {
    if (!write_all(master_.get(), keys.data(), keys.size())) die("cannot type into the terminal");
  }
  std::string_view read_some() override {
    for (;;) {
      pollfd p{master_.get(), POLLIN, 0};
      int r = ::poll(&p, 1, 120000);
      if (r == 0) die("no output for 120 s");
      if (r < 0 && errno == EINTR) continue;
      ssize_t n = ::read(master_.get(), buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("the terminal closed");
      received += static_cast<std::uint64_t>(n);
      return {buf_.data(), static_cast<std::size_t>(n)};
    }
  }

 private:
  UniqueFd master_;
  std::string buf_;
};

std::string json_text(const nlohmann::json& j) { return j.dump(); }

// A phone's view: the WebSocket client of the daemon's session socket.
class WsPath : public Path {
 public:
  WsPath(std::uint16_t port, const unsigned char* secret_key,
         const std::string& session = kSession)
      : ws_(ioc_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep);
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "sig.v1");
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws_.text(true);

    auto challenge = nlohmann::json::parse(read_message());
    if (challenge.value("type", "") != "challenge") die("no challenge: " + challenge.dump());
    const std::string nonce = challenge.at("nonce").get<std::string>();
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(nonce.data()),
                         nonce.size(), secret_key);
    send(json_text({{"type", "auth"}, {"deviceId", kDevice}, {"signature", base64_encode(sig, sizeof sig)}}));
    auto ok = nlohmann::json::parse(read_message());
    if (ok.value("type", "") != "auth_ok") die("not authenticated: " + ok.dump());
    send(json_text({{"type", "attach"}, {"sessionId", session}, {"cols", kCols}, {"rows", kRows}}));
  }
  void type(std::string_view keys) override {
    send(json_text({{"type", "stdin"}, {"data", std::string(keys)}}));
  }
  // The data of the next stdout or replay message, still JSON-escaped: the
  // markers and keys looked for read the same either way.
  std::string_view read_some() override {
    for (;;) {
      std::string_view text = read_message();
      for (std::string_view prefix : {R"({"type":"stdout","data":")", R"({"type":"replay","data":")"}) {
        if (text.starts_with(prefix) && text.ends_with("\"}")) {
          received += text.size();
          return text.substr(prefix.size(), text.size() - prefix.size() - 2);
        }
      }
      if (text.starts_with(R"({"type":"error")") || text.starts_with(R"({"type":"exit")"))
        die("the session socket said " + std::string(text));
    }
  }

 private:
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  std::string_view read_message() {
    buf_.clear();
    ws_.read(buf_);
    const auto data = buf_.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  beast::flat_buffer buf_;
};

// Reads until the marker shows, even across two pieces.
void wait_for(Path& path, std::string_view mark) {
  std::string tail;
  for (;;) {
    std::string_view piece = path.read_some();
    if (piece.find(mark) != std::string_view::npos) return;
    tail.append(piece.substr(0, std::min(piece.size(), mark.size() - 1)));
    if (tail.find(mark) != std::string::npos) return;
    tail = piece.size() >= mark.size() - 1 ? std::string(piece.substr(piece.size() - (mark.size() - 1)))
                                           : tail.substr(tail.size() - std::min(tail.size(), mark.size() - 1));
  }
}

void ready(Path& path) {
  path.type(kReadyCommand);
  wait_for(path, kReadyMark);
}

struct Throughput {
  double seconds = 0;
  std::uint64_t received = 0;
};

Throughput throughput(Path& path) {
  ready(path);
  const std::uint64_t before = path.received;
  const auto start = Clock::now();
  path.type(kCatCommand);
  wait_for(path, kEndMark);
  Throughput t{std::chrono::duration<double>(Clock::now() - start).count(), path.received - before};
  return t;
}

std::vector<double> echo_latencies(Path& path, int keystrokes) {
  ready(path);
  path.type(kTypingCommand);
  wait_for(path, kTypingMark);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(keystrokes));
  for (int i = 0; i < keystrokes; ++i) {
    const char key = kKeys[static_cast<std::size_t>(i) % kKeys.size()];
    const auto t0 = Clock::now();
    path.type(std::string_view(&key, 1));
    while (path.read_some().find(key) == std::string_view::npos) {
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // End the typed line, so a cooked terminal never nears its line limit.
  path.type("\x03");
  std::sort(us.begin(), us.end());
  return us;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

std::map<std::string, std::string> child_env(const std::string& home) {
  auto vars = env_snapshot();
  for (auto it = vars.begin(); it != vars.end();)
    it = it->first.starts_with("QUARLO_") && it->first != "QUARLO_FORBID_REAL_HOME" ? vars.erase(it)
                                                                                     : std::next(it);
  vars["HOME"] = home;
  vars["SHELL"] = "/bin/sh";
  vars["PS1"] = "$ ";
  vars["TERM"] = "xterm-256color";
  return vars;
}

// The device the client signs in as, known to the daemon before it starts.
void write_device(const std::string& home, const unsigned char* public_key) {
  const std::string dir = home + "/.quarlo";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  nlohmann::json records = nlohmann::json::array();
  records.push_back({{"id", kDevice},
                     {"label", kDevice},
                     {"createdAt", "2026-01-01T00:00:00Z"},
                     {"publicKey", base64_encode(public_key, crypto_sign_PUBLICKEYBYTES)}});
  const std::string path = dir + "/device-keys.json";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const std::string text = records.dump();
  if (!fd || !write_all(fd.get(), text.data(), text.size())) die("cannot write " + path);
}

pid_t start_daemon(const std::string& home, std::uint16_t port) {
  auto vars = child_env(home);
  vars["QUARLO_BIND_HOST"] = "127.0.0.1";
  auto out = make_pipe();
  if (!out) die("pipe");
  const std::string log = home + "/daemon.log";
  UniqueFd err(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  SpawnOptions opts;
  opts.argv = {QUARLO_BIN, "server", "--port", std::to_string(port)};
  opts.env = vars;
  opts.cwd = home;
  opts.stdin_fd = kDevNull;
  opts.stdout_fd = out->write.get();
  opts.stderr_fd = err ? err.get() : kDevNull;
  auto pid = spawn_process(opts);
  if (!pid) die("quarlo server: " + pid.error());
  out->write.reset();
  std::string line;
  char c;
  while (line.find("listening on") == std::string::npos && ::read(out->read.get(), &c, 1) == 1)
    line += c;
  if (line.find("listening on") == std::string::npos) die("the daemon did not start; see " + log);
  // Keep its standard output drained for as long as it runs.
  std::thread([fd = std::move(out->read)] {
    char buf[4096];
    while (::read(fd.get(), buf, sizeof buf) > 0) {
    }
  }).detach();
  return *pid;
}

pid_t start_host(const std::string& home, const std::string& session = kSession) {
  SpawnOptions so;
  so.argv = {QUARLO_BIN, "session-host", session, "--cwd", home, "--command", "/bin/sh"};
  so.env = child_env(home);
  so.stdin_fd = so.stdout_fd = so.stderr_fd = kDevNull;
  so.new_session = true;
  auto host = spawn_process(so);
  if (!host) die("session-host: " + host.error());
  auto env = run_dir_env();
  if (!env) die("no HOME");
  for (int i = 0; i < 2000; ++i) {
    if (auto path = find_session_socket(*env, session))
      if (unix_connect(*path)) return *host;
    std::this_thread::sleep_for(10ms);
  }
  die("the session host never listened");
}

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
  return std::make_unique<PtyPath>(std::move(pty->master));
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

double mb_per_s(const bench::Payload& p, const Throughput& t) {
  return static_cast<double>(p.bytes) / t.seconds / 1e6;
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
// session is ended after each. Milliseconds, sorted.
std::vector<double> daemon_start_ms(std::uint16_t port, const std::string& token,
                                    const unsigned char* sk, const std::string& home, int count,
                                    const std::string& prefix) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const std::string id = prefix + std::to_string(i);
    const auto t0 = Clock::now();
    const unsigned status = admin_call(port, token, beast::http::verb::post, "/admin/sessions",
                                       json_text({{"id", id}, {"cwd", home}}));
    if (status != 201) die("POST /admin/sessions answered " + std::to_string(status));
    {
      WsPath viewer(port, sk, id);
      (void)viewer.read_some();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    (void)admin_call(port, token, beast::http::verb::delete_, "/admin/sessions/" + id);
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  env_init();
  if (sodium_init() < 0) die("libsodium did not start");
  const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int keystrokes = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2000;

  char tmpl[] = "/tmp/qwb-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const std::string home = tmpl;
  env_set("HOME", home);
  const bench::Payload payload = bench::write_payload(home, mb * 1000000);

  unsigned char seed[crypto_sign_SEEDBYTES];
  randombytes_buf(seed, sizeof seed);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  write_device(home, pk);

  const std::uint16_t port = free_port();
  const pid_t daemon = start_daemon(home, port);
  const pid_t host = start_host(home);
  WsPath ws(port, sk);
  std::string token;
  std::ifstream(home + "/.quarlo/token") >> token;
  constexpr int kStarts = 10;
  const auto start_ms = daemon_start_ms(port, token, sk, home, kStarts, "start-");

  pid_t raw_pid = -1;
  auto raw = raw_shell(home, raw_pid);

  const bool have_tmux = find_program("tmux", env_get("PATH").value_or("")).has_value();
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
  for (int i = 0; i < runs; ++i) {
    for (auto& e : paths) {
      const Throughput t = throughput(*e.path);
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
  std::printf("/ws against the raw pseudo-terminal: %.2fx best, %.2fx median (goal at least 0.7x)\n",
              w.best() / r.best(), w.median() / r.median());
  if (have_tmux)
    std::printf("/ws against tmux:                    %.2fx best, %.2fx median (goal at least 1.5x)\n",
                w.best() / paths[2].f.best(), w.median() / paths[2].f.median());

  std::printf("\nkeystroke echo, %d single keys into `cat >/dev/null`, each awaited\n", keystrokes);
  for (auto& e : paths) print_echo(e.name, e.f);
  if (!have_tmux) std::printf("%-22s not installed; reference skipped (apt-get install tmux)\n", "tmux");
  std::printf("goal: /ws echo p99 under 2000 us on loopback (now %.0f us)\n",
              percentile(w.echo_us, 0.99));

  std::printf("\nsession start to first screen through the daemon (POST /admin/sessions, then "
              "a /ws viewer), %d starts with 1 other session running\n", kStarts);
  std::printf("%-22s p50 %7.1f ms   max %7.1f ms   (goal: at most 60 ms at p50)\n", "daemon",
              start_ms[start_ms.size() / 2], start_ms.back());
  sodium_memzero(sk, sizeof sk);
  std::fflush(stdout);

  if (have_tmux) {
    const Figures& n = paths.back().f;
    const Figures& t = paths[2].f;
    std::printf("native-attach against tmux: p50 %.0f / %.0f us, p99 %.0f / %.0f us (goal: at most "
                "tmux's)\n",
                percentile(n.echo_us, 0.50), percentile(t.echo_us, 0.50),
                percentile(n.echo_us, 0.99), percentile(t.echo_us, 0.99));
  }

  if (have_tmux) stop_tmux(tmux);
  ::kill(native_pid, SIGKILL);
  wait_exit_status(native_pid);
  for (pid_t h : {native_host}) {
    std::ifstream kids("/proc/" + std::to_string(h) + "/task/" + std::to_string(h) + "/children");
    pid_t kid = 0;
    if (kids >> kid; kid > 0) ::kill(-kid, SIGKILL);
    ::kill(-h, SIGKILL);
    wait_exit_status(h);
  }
  ::kill(raw_pid, SIGKILL);
  wait_exit_status(raw_pid);
  ::kill(daemon, SIGTERM);
  wait_exit_status(daemon);
  // The host leads a session of its own; its shell leads another.
  std::ifstream children("/proc/" + std::to_string(host) + "/task/" + std::to_string(host) +
                         "/children");
  pid_t child = 0;
  if (children >> child; child > 0) ::kill(-child, SIGKILL);
  ::kill(-host, SIGKILL);
  wait_exit_status(host);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
