// What the benchmarks of a session share: a real daemon and session host
// in a temporary HOME, the bench device that signs in, and the ways into a
// shell (a pseudo-terminal, the daemon's session socket, the same socket
// carried by something else) with the two measures taken on each: `cat`
// throughput up to an end marker, and keystroke echo.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_basics.h"
#include "foundation/run_dir.h"
#include "lib/encoding.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/spawn.h"
#include "payload.h"
#include "session_host/client.h"

namespace quarlo::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr std::uint16_t kCols = 80;
inline constexpr std::uint16_t kRows = 24;
inline constexpr const char* kDevice = "bench-phone";
inline constexpr const char* kSession = "ws-bench";
// The markers are printed by arithmetic so the echo of the typed command
// never contains them.
inline constexpr const char* kReadyCommand = "echo READY-$((1+1))\r";
inline constexpr const char* kReadyMark = "READY-2";
inline constexpr const char* kCatCommand = "cat big.txt; echo END-$((40+2))\r";
inline constexpr const char* kEndMark = "END-42";
inline constexpr const char* kTypingCommand = "echo TYPE-$((3+4)); cat >/dev/null\r";
inline constexpr const char* kTypingMark = "TYPE-7";
// Letters no escape sequence of a repainted screen ends with, nor a JSON
// escape holds, so finding one in a chunk means its echo arrived.
inline constexpr std::string_view kKeys = "aeiowxyz";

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

inline std::string json_text(const nlohmann::json& j) { return j.dump(); }

// A phone's view of the daemon's session socket: authentication, attach,
// typing and reading stdout, over whatever carries its messages.
class SocketPath : public Path {
 public:
  // Answers the challenge as the bench device and attaches to the session.
  void start(const unsigned char* secret_key, const std::string& session = kSession) {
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

 protected:
  virtual void send(const std::string& text) = 0;
  // The next message's text; valid until the next call.
  virtual std::string_view read_message() = 0;
};

// The session socket straight from the daemon: a WebSocket client of /ws.
class WsPath : public SocketPath {
 public:
  WsPath(std::uint16_t port, const unsigned char* secret_key, const std::string& session = kSession)
      : ws_(ioc_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep);
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "sig.v1");
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws_.text(true);
    start(secret_key, session);
  }

 private:
  void send(const std::string& text) override { ws_.write(asio::buffer(text)); }
  std::string_view read_message() override {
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
inline void wait_for(Path& path, std::string_view mark) {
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

inline void ready(Path& path) {
  path.type(kReadyCommand);
  wait_for(path, kReadyMark);
}

struct Throughput {
  double seconds = 0;
  std::uint64_t received = 0;
};

inline Throughput throughput(Path& path) {
  ready(path);
  const std::uint64_t before = path.received;
  const auto start = Clock::now();
  path.type(kCatCommand);
  wait_for(path, kEndMark);
  Throughput t{std::chrono::duration<double>(Clock::now() - start).count(), path.received - before};
  return t;
}

inline std::vector<double> echo_latencies(Path& path, int keystrokes) {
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

inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

inline std::map<std::string, std::string> child_env(const std::string& home) {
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
inline void write_device(const std::string& home, const unsigned char* public_key) {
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

inline pid_t start_daemon(const std::string& home, std::uint16_t port,
                          const std::map<std::string, std::string>& extra_env = {}) {
  auto vars = child_env(home);
  for (const auto& [k, v] : extra_env) vars[k] = v;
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

inline pid_t start_host(const std::string& home, const std::string& session = kSession) {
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

// The bench device: a fresh key pair, its record written into the daemon's
// data folder before the daemon starts. The secret half is wiped with it.
struct BenchDevice {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  explicit BenchDevice(const std::string& home) {
    unsigned char seed[crypto_sign_SEEDBYTES];
    randombytes_buf(seed, sizeof seed);
    crypto_sign_seed_keypair(pk, sk, seed);
    sodium_memzero(seed, sizeof seed);
    write_device(home, pk);
  }
  ~BenchDevice() { sodium_memzero(sk, sizeof sk); }
};

// Stops a session host and its shell (the host leads a session of its own;
// its shell leads another).
inline void stop_host(pid_t host) {
  std::ifstream children("/proc/" + std::to_string(host) + "/task/" + std::to_string(host) +
                         "/children");
  pid_t child = 0;
  if (children >> child; child > 0) ::kill(-child, SIGKILL);
  ::kill(-host, SIGKILL);
  wait_exit_status(host);
}

// Stops the daemon, then the session host and its shell.
inline void stop_daemon_and_host(pid_t daemon, pid_t host) {
  ::kill(daemon, SIGTERM);
  wait_exit_status(daemon);
  stop_host(host);
}

inline double mb_per_s(const Payload& p, const Throughput& t) {
  return static_cast<double>(p.bytes) / t.seconds / 1e6;
}

inline double best(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace quarlo::bench
