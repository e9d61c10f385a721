// What the relay benchmarks share (the executor's and the tunnel's): round
// trips timed against direct requests to the same daemon, a loopback target
// that answers with a large chunked body, and this process's resident
// memory.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/fd.h"

namespace quarlo::relay_bench {

inline long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One GET on a fresh loopback connection, read to the end (the answer
// closes it).
inline bool direct_get(std::uint16_t port, const char* target) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req = std::string("GET ") + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return false;
  char buf[4096];
  std::string got;
  ssize_t n;
  while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return got.starts_with("HTTP/1.1 200");
}

// Round trip times in microseconds, each way.
struct RoundTrips {
  std::vector<double> relayed;
  std::vector<double> direct;
};

// Times `requests` round trips each way: `relayed(i)` then `direct(i)`, in
// turn, so both see the same load of the machine. Each says whether its
// request succeeded (and reports a failure itself); the first failure ends
// the loop with nothing.
template <class Relayed, class Direct>
std::optional<RoundTrips> time_round_trips(int requests, Relayed relayed, Direct direct) {
  using Clock = std::chrono::steady_clock;
  auto micros = [](Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  RoundTrips out;
  for (int i = 0; i < requests; ++i) {
    const auto r0 = Clock::now();
    if (!relayed(i)) return std::nullopt;
    out.relayed.push_back(micros(r0));
    const auto d0 = Clock::now();
    if (!direct(i)) return std::nullopt;
    out.direct.push_back(micros(d0));
  }
  return out;
}

// A loopback listener that answers one request with `megabytes` of chunked
// body; closing it cuts a body still under way.
class BulkServer {
 public:
  explicit BulkServer(std::uint64_t megabytes) : megabytes_(megabytes) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 4);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BulkServer() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return;
    client_ = c.get();
    char buf[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    ::send(c.get(), out.data(), out.size(), MSG_NOSIGNAL);
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    for (std::uint64_t i = 0; i < megabytes_ && !stop_; ++i)
      if (::send(c.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    ::send(c.get(), "0\r\n\r\n", 5, MSG_NOSIGNAL);
  }
  std::uint64_t megabytes_;
  UniqueFd fd_;
  std::atomic<int> client_{-1};
  std::atomic<bool> stop_{false};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace quarlo::relay_bench
