// Load on the real daemon: `quarlo server` on a free loopback port with a
// temporary HOME, and many keep-alive clients sending authenticated admin
// requests. Prints how many succeeded, the throughput and latencies, next to
// the same load against a bare loopback responder measured in the same run
// (the cost of the kernel and the client alone), the daemon's memory before,
// during and after the load, and how long SIGTERM takes to stop it.
//
//   build/release/bench/bench-http [requests=10000] [clients=50] [rounds=2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_basics.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/spawn.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The admin route asked: it authenticates the token before it answers.
constexpr const char* kTarget = "/admin/config";

UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one answer by its Content-Length; its status, or -1.
int read_answer(int fd, std::string& buf) {
  char tmp[16384];
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return -1;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  int status = std::atoi(buf.c_str() + 9);
  std::size_t length = 0;
  auto cl = buf.find("Content-Length: ");
  if (cl == std::string::npos) cl = buf.find("content-length: ");
  if (cl != std::string::npos && cl < end) length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
  while (buf.size() < end + 4 + length) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return -1;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  buf.erase(0, end + 4 + length);
  return status;
}

struct LoadResult {
  std::map<int, int> statuses;  // -1: connection failed
  std::vector<double> latencies_us;
  double seconds = 0;
};

LoadResult run_load(std::uint16_t port, const std::string& request, int total, int clients) {
  LoadResult result;
  std::mutex mu;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    const int share = total / clients + (c < total % clients ? 1 : 0);
    threads.emplace_back([&, share] {
      std::map<int, int> statuses;
      std::vector<double> lat;
      lat.reserve(static_cast<std::size_t>(share));
      UniqueFd fd = connect_loopback(port);
      std::string buf;
      for (int i = 0; i < share; ++i) {
        const auto t0 = Clock::now();
        int status = fd && send_all(fd.get(), request) ? read_answer(fd.get(), buf) : -1;
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        ++statuses[status];
        if (status < 0) {
          fd = connect_loopback(port);
          buf.clear();
        }
      }
      std::lock_guard lock(mu);
      for (auto [s, n] : statuses) result.statuses[s] += n;
      result.latencies_us.insert(result.latencies_us.end(), lat.begin(), lat.end());
    });
  }
  for (auto& t : threads) t.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(result.latencies_us.begin(), result.latencies_us.end());
  return result;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

// A bare responder: a thread per connection answering every request with a
// fixed body of the same size, no parsing beyond the blank line.
class BareResponder {
 public:
  BareResponder() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 256);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread([fd] {
          const std::string body = R"({"error":"GET /admin/config is not built yet"})";
          const std::string answer = "HTTP/1.1 501 Not Implemented\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
          std::string buf;
          char tmp[16384];
          for (;;) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) break;
            buf.append(tmp, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
              buf.erase(0, end + 4);
              if (!send_all(fd, answer)) break;
            }
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~BareResponder() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

long status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// One well-behaved client asking /health over a keep-alive connection,
// `count` times in a row; the latencies, sorted.
std::vector<double> health_latencies(std::uint16_t port, int count) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<double> lat;
  UniqueFd fd = connect_loopback(port);
  std::string buf;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    int status = fd && send_all(fd.get(), request) ? read_answer(fd.get(), buf) : -1;
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (status != 200) {
      fd = connect_loopback(port);
      buf.clear();
    }
  }
  std::sort(lat.begin(), lat.end());
  return lat;
}

// Slow clients, each from its own loopback address (127.0.1.0 and up), that
// open a request and send one more byte of its header every second; one the
// daemon closes is opened again at once. They hold their connections until
// `stop`.
class SlowClients {
 public:
  SlowClients(std::uint16_t port, int count) : port_(port), fds_(static_cast<std::size_t>(count)) {
    for (std::size_t i = 0; i < fds_.size(); ++i) fds_[i] = open_one(i);
    thread_ = std::thread([this] {
      while (!stop_) {
        for (std::size_t i = 0; i < fds_.size() && !stop_; ++i) {
          pollfd p{fds_[i].get(), POLLIN, 0};
          const bool closed = !fds_[i] || ::poll(&p, 1, 0) == 1 ||
                              ::send(fds_[i].get(), "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
          if (closed) {
            fds_[i] = open_one(i);
            ++reopened_;
          }
        }
        for (int w = 0; w < 10 && !stop_; ++w) std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
  }
  int held() const {
    int n = 0;
    for (const auto& fd : fds_) n += fd ? 1 : 0;
    return n;
  }
  long reopened() const { return reopened_; }

 private:
  UniqueFd open_one(std::size_t i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000100u + static_cast<std::uint32_t>(i));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return UniqueFd();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    const std::string start = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    if (!send_all(fd.get(), start)) return UniqueFd();
    return fd;
  }

  std::uint16_t port_;
  std::vector<UniqueFd> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

void print_load(const char* what, const LoadResult& r, int total) {
  std::printf("%-10s %6.0f requests/s   p50 %7.0f us   p99 %7.0f us   statuses:", what,
              total / r.seconds, percentile(r.latencies_us, 0.50), percentile(r.latencies_us, 0.99));
  for (auto [s, n] : r.statuses) std::printf(" %d x%d", s, n);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  env_init();
  const int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  const int rounds = std::max(2, argc > 3 ? std::atoi(argv[3]) : 2);

  char home_tmpl[] = "/tmp/quarlo-bench-http-XXXXXX";
  const std::string home = ::mkdtemp(home_tmpl);
  const std::uint16_t port = bench::free_port();
  auto vars = env_snapshot();
  vars["HOME"] = home;
  vars["QUARLO_BIND_HOST"] = "127.0.0.1";
  vars.erase("QUARLO_TOKEN");
  auto out = make_pipe();
  SpawnOptions opts;
  opts.argv = {QUARLO_BIN, "server", "--port", std::to_string(port)};
  opts.env = vars;
  opts.stdin_fd = kDevNull;
  opts.stdout_fd = out->write.get();
  auto pid = spawn_process(opts);
  if (!pid) {
    std::fprintf(stderr, "bench-http: %s\n", pid.error().c_str());
    return 1;
  }
  out->write.reset();
  std::string line;
  char c;
  while (line.find("listening on") == std::string::npos && ::read(out->read.get(), &c, 1) == 1)
    line += c;
  std::string token;
  std::ifstream(home + "/.quarlo/token") >> token;
  const std::string request = std::string("GET ") + kTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              "Authorization: Bearer " + token + "\r\n\r\n";

  std::printf("bench-http: %d authenticated GET %s from %d keep-alive clients on loopback\n",
              total, kTarget, clients);
  // Warm up (first requests, pool threads), then settle to the idle level.
  run_load(port, request, 50, 5);
  std::this_thread::sleep_for(12s);
  const long idle_kb = status_kb(*pid, "VmRSS:");
  const long idle_threads = status_kb(*pid, "Threads:");

  // Several rounds of the same load: memory that stays up after the first
  // and does not grow with the next is a working set, not a leak.
  LoadResult daemon;
  long peak_kb = idle_kb;
  std::vector<long> settled_kb, busy_threads, settled_threads;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{idle_kb};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), status_kb(*pid, "VmRSS:"));
        std::this_thread::sleep_for(20ms);
      }
    });
    daemon = run_load(port, request, total, clients);
    sampling = false;
    sampler.join();
    peak_kb = std::max(peak_kb, peak.load());
    busy_threads.push_back(status_kb(*pid, "Threads:"));
    print_load(("daemon #" + std::to_string(round + 1)).c_str(), daemon, total);
    const int ok = daemon.statuses.count(200) ? daemon.statuses.at(200) : 0;
    std::printf("authenticated and answered: %d of %d%s\n", ok, total,
                ok == total ? " (all)" : "  <-- NOT ALL");
    // Extra pool threads end after 10 s without work.
    std::this_thread::sleep_for(12s);
    settled_kb.push_back(status_kb(*pid, "VmRSS:"));
    settled_threads.push_back(status_kb(*pid, "Threads:"));
  }

  BareResponder bare;
  auto reference = run_load(bare.port(), request, total, clients);
  print_load("reference", reference, total);
  std::printf("throughput ratio daemon/reference: %.2f\n",
              (total / daemon.seconds) / (total / reference.seconds));
  std::printf("daemon memory (RSS): idle %ld KiB, peak %ld KiB, 12 s after each round:", idle_kb,
              peak_kb);
  for (long kb : settled_kb) std::printf(" %ld", kb);
  std::printf(" KiB (last %+ld KiB against idle)\n", settled_kb.back() - idle_kb);
  std::printf("daemon threads: idle %ld, under load:", idle_threads);
  for (long n : busy_threads) std::printf(" %ld", n);
  std::printf(", 12 s after each round:");
  for (long n : settled_threads) std::printf(" %ld", n);
  std::printf("\n");

  // Hostile load: one well-behaved client while many slow ones hold
  // connections.
  constexpr int kSlowClients = 1000;
  constexpr int kHealthRequests = 2000;
  auto quiet = health_latencies(port, kHealthRequests);
  double hostile_p50 = 0, hostile_p99 = 0;
  int held = 0;
  long reopened = 0;
  {
    SlowClients slow(port, kSlowClients);
    std::this_thread::sleep_for(2s);
    held = slow.held();
    auto busy = health_latencies(port, kHealthRequests);
    hostile_p50 = percentile(busy, 0.50);
    hostile_p99 = percentile(busy, 0.99);
    reopened = slow.reopened();
  }
  std::printf("hostile load: /health p50 %.0f us, p99 %.0f us (goal: p99 under 50 ms) with %d slow "
              "clients holding connections (%ld reopened after the daemon closed them); "
              "quiet: p50 %.0f us, p99 %.0f us\n",
              hostile_p50, hostile_p99, held, reopened, percentile(quiet, 0.50),
              percentile(quiet, 0.99));

  const auto t0 = Clock::now();
  ::kill(*pid, SIGTERM);
  int status = wait_exit_status(*pid);
  std::printf("SIGTERM to exit: %.1f ms (exit status %d)\n",
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), status);
  std::filesystem::remove_all(home);
  return 0;
}
