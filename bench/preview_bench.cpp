// The web preview's hot paths, each next to a reference measured in the
// same run:
//
// - rewrite_origins_in_text over a 2 MiB page holding 20,000 links to the
//   development host, plain and escaped-slash patterns, next to one
//   std::string::find pass over the same page;
// - forward_response_body passing 256 MiB of a chunked answer between
//   loopback sockets, next to a plain copy between the same sockets;
// - rewrite_response_body of a 2 MiB gzip page with 5,000 links;
// - a 100 MB download through the preview proxy next to the same download
//   straight from the server; the daemon's memory for 500 idle authorised
//   client connections;
// - 2,000 keep-alive GETs of a 1 KiB page through the proxy on one client
//   connection, next to the same GETs straight to the server (p50, p99),
//   and the upstream connections the proxy used;
// - the port listing: reading /proc, a refresh with 100 silent and 20 HTTP
//   listening ports, and a cached answer.
//
//   build/release/bench/bench-preview [rounds]   (default 20)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/fd.h"
#include "platform/listening_ports.h"
#include "preview/preview_io.h"
#include "preview/preview_ports.h"
#include "preview/preview_proxy.h"
#include "preview/preview_response.h"
#include "preview/preview_rewrite.h"
#include "preview/preview_state.h"

using namespace quarlo;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double median_ms(int rounds, F f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(millis(Clock::now() - t0));
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// ---- sockets ----

UniqueFd listen_loopback(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 1024) != 0)
    std::abort();
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::pair<UniqueFd, UniqueFd> loopback_pair() {
  std::uint16_t port = 0;
  UniqueFd l = listen_loopback(port);
  UniqueFd a = connect_loopback(port);
  UniqueFd b(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(a), std::move(b)};
}

std::size_t drain(int fd) {
  std::vector<char> buf(1 << 16);
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
  return total;
}

// Reads one answer with Content-Length from a kept connection.
bool read_answer(int fd, std::string& pending) {
  char buf[65536];
  for (;;) {
    const auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = pending.find("Content-Length: ");
      const std::size_t len = at < end ? std::strtoull(pending.c_str() + at + 16, nullptr, 10) : 0;
      if (pending.size() >= end + 4 + len) {
        pending.erase(0, end + 4 + len);
        return true;
      }
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// A development server: each connection's requests answered with `body`
// (keep-alive unless the request says "Connection: close"), one thread per
// connection; counts connections.
class BenchServer {
 public:
  // With `one_each`, a connection is closed after its first answer (without
  // saying so), and its thread ends.
  explicit BenchServer(std::string body, bool one_each = false)
      : body_(std::move(body)), one_each_(one_each) {
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++connections;
        std::thread([this, fd] { serve(fd); }).detach();
      }
    });
  }
  ~BenchServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::atomic<int> connections{0};

 private:
  void serve(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\n\r\n";
    std::string pending;
    char buf[8192];
    for (;;) {
      while (pending.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        pending.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t end = pending.find("\r\n\r\n") + 4;
      const bool close_after = pending.substr(0, end).find("\r\nConnection: close\r\n") != std::string::npos;
      pending.erase(0, end);
      if (!write_all(fd, head.data(), head.size()) || !write_all(fd, body_.data(), body_.size())) break;
      if (one_each_ || close_after) break;
    }
    ::close(fd);
  }
  std::string body_;
  bool one_each_ = false;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// About `bytes` of markup with `links` absolute links to the development
// host, half of them written with escaped slashes.
std::string page_with_links(std::size_t links, std::size_t bytes) {
  std::string page = "<!doctype html><html><head><title>Dev</title></head><body>\n";
  const std::string filler =
      "<p class=\"text\">Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n";
  const std::size_t per_link = bytes / links;
  for (std::size_t i = 0; i < links; ++i) {
    if (i % 2 == 0)
      page += "<a href=\"http://localhost:5173/page/" + std::to_string(i) + "\">link</a>\n";
    else
      page += "<script>var u=\"http:\\/\\/localhost:5173\\/api\\/" + std::to_string(i) +
              "\";</script>\n";
    while (page.size() < (i + 1) * per_link) page += filler;
  }
  page += "</body></html>\n";
  return page;
}

void bench_rewriting(int rounds) {
  const std::string page = page_with_links(20000, 2u << 20);
  const std::string plain = "(?i)(?:https?:)?//localhost(?::\\d+)?";
  const std::string escaped = "(?i)(?:https?:)?\\\\/\\\\/localhost(?::\\d+)?";
  const double both = median_ms(rounds, [&] {
    std::string once = rewrite_origins_in_text(page, plain, "https://p.example");
    std::string twice = rewrite_origins_in_text(once, escaped, "https:\\/\\/p.example");
  });
  std::size_t found = 0;
  const double reference = median_ms(rounds, [&] {
    found = 0;
    for (std::size_t at = page.find("localhost"); at != std::string::npos; at = page.find("localhost", at + 1))
      ++found;
  });
  std::printf("rewrite_origins_in_text, %.2f MiB page, %zu links\n", page.size() / 1048576.0, found);
  std::printf("  plain + escaped passes: %8.2f ms  (goal: under 20 ms)\n", both);
  std::printf("  reference find pass:    %8.2f ms  (ratio %.1fx)\n", reference,
              reference > 0 ? both / reference : 0.0);

  PreviewState state;
  const std::string token = state.issue_grant(std::nullopt);
  const std::string gz = gzip(page_with_links(5000, 2u << 20));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n\r\n";
  const BodyRewritePlan plan{"gzip", OriginPair{"localhost", "https://p.example"}, false};
  std::size_t out = 0;
  const double rewrite = median_ms(rounds, [&] {
    out = rewrite_response_body(plan, gz, head, std::string("https://p.example"), true, state, token).size();
  });
  const double inflate_only = median_ms(rounds, [&] { (void)decode_content("gzip", gz); });
  std::printf("rewrite_response_body, %.2f MiB gzip page (%zu bytes out), 5,000 links\n",
              gz.size() / 1048576.0, out);
  std::printf("  rewrite:                %8.2f ms  (goal: under 40 ms)\n", rewrite);
  std::printf("  reference gunzip alone: %8.2f ms\n", inflate_only);
}

void bench_forward() {
  constexpr std::size_t kTotal = 256u << 20;
  constexpr std::size_t kChunk = 16384;
  const std::string chunk_data(kChunk, 'c');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", kChunk);
  std::string chunk = std::string(size_line) + chunk_data + "\r\n";

  asio::io_context io;
  auto run = [&](bool through_forward) {
    auto [up_ours, up_theirs] = loopback_pair();
    auto [cl_ours, cl_theirs] = loopback_pair();
    std::thread writer([&, fd = up_theirs.get()] {
      for (std::size_t sent = 0; sent < kTotal; sent += kChunk) write_all(fd, chunk.data(), chunk.size());
      const std::string end = "0\r\n\r\n";
      write_all(fd, end.data(), end.size());
    });
    std::size_t got = 0;
    std::thread reader([&, fd = cl_theirs.get()] { got = drain(fd); });
    const auto t0 = Clock::now();
    if (through_forward) {
      tcp::socket up(io), cl(io);
      up.assign(tcp::v4(), up_ours.release());
      cl.assign(tcp::v4(), cl_ours.release());
      asio::co_spawn(io,
                     [&]() -> asio::awaitable<void> {
                       co_await forward_response_body(cl, up, std::string(), {BodyFraming::Kind::kChunked});
                       cl.close();
                     },
                     asio::detached);
      io.restart();
      io.run();
    } else {
      std::vector<char> buf(kForwardReadSize);
      std::size_t copied = 0;
      const std::size_t want = (kTotal / kChunk) * chunk.size() + 5;
      while (copied < want) {
        const ssize_t n = ::read(up_ours.get(), buf.data(), buf.size());
        if (n <= 0) break;
        write_all(cl_ours.get(), buf.data(), static_cast<std::size_t>(n));
        copied += static_cast<std::size_t>(n);
      }
      cl_ours.reset();
    }
    const auto took = Clock::now() - t0;
    writer.join();
    reader.join();
    return std::make_pair(got, took);
  };
  auto [fwd_bytes, fwd] = run(true);
  auto [copy_bytes, copy] = run(false);
  std::printf("forward_response_body, 256 MiB chunked between loopback sockets\n");
  std::printf("  forwarded:        %8.0f MB/s (%zu bytes; goal: at least 500 MB/s)\n",
              fwd_bytes / 1e6 / seconds(fwd), fwd_bytes);
  std::printf("  reference copy:   %8.0f MB/s (%zu bytes)\n", copy_bytes / 1e6 / seconds(copy), copy_bytes);
}

// A preview state with its listener on 127.0.0.1, pointed at `port`.
struct Proxy {
  PreviewState state;
  std::uint16_t listener = 0;
  std::string token;
  explicit Proxy(std::uint16_t port) {
    auto held = state.lock_listener();
    auto started = start_preview_listener(state, *PeerAddress::parse("127.0.0.1"), 0);
    if (!started) std::abort();
    listener = *started;
    state.target_port = port;
    token = state.issue_grant(std::nullopt);
  }
};

void bench_download() {
  const std::string body(100'000'000, 'd');
  BenchServer server(body);
  Proxy proxy(server.port());
  auto download = [&](std::uint16_t port, const std::string& cookie) {
    UniqueFd fd = connect_loopback(port);
    const std::string req = "GET /big HTTP/1.1\r\nConnection: close\r\n" + cookie + "\r\n";
    write_all(fd.get(), req.data(), req.size());
    const auto t0 = Clock::now();
    const std::size_t got = drain(fd.get());
    return std::make_pair(got, Clock::now() - t0);
  };
  auto [direct_bytes, direct] = download(server.port(), "");
  auto [proxied_bytes, proxied] = download(proxy.listener, "Cookie: pv=" + proxy.token + "\r\n");
  const double d = direct_bytes / 1e6 / seconds(direct), p = proxied_bytes / 1e6 / seconds(proxied);
  std::printf("100 MB download\n");
  std::printf("  through the proxy: %8.0f MB/s\n", p);
  std::printf("  direct:            %8.0f MB/s  (ratio %.2f; goal: at least 0.6)\n", d, d > 0 ? p / d : 0.0);

  // 500 authorised connections that got one answer and now wait (the
  // server's end of each upstream closes, so its threads take no room).
  BenchServer small(std::string(1024, 's'), true);
  Proxy idle_proxy(small.port());
  const long before = rss_kb();
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(connect_loopback(idle_proxy.listener));
    const std::string req = "GET / HTTP/1.1\r\nCookie: pv=" + idle_proxy.token + "\r\n\r\n";
    write_all(idle.back().get(), req.data(), req.size());
    std::string pending;
    read_answer(idle.back().get(), pending);
  }
  const long after = rss_kb();
  std::printf("500 idle authorised client connections\n");
  std::printf("  memory: %ld KiB in all, %.1f KiB each (goal: under 64 KiB each)\n", after - before,
              (after - before) / 500.0);
}

void bench_keep_alive() {
  BenchServer server(std::string(1024, 'k'));
  Proxy proxy(server.port());
  auto gets = [&](std::uint16_t port, const std::string& cookie) {
    UniqueFd fd = connect_loopback(port);
    const std::string req = "GET /p HTTP/1.1\r\nConnection: keep-alive\r\n" + cookie + "\r\n";
    std::vector<double> us;
    std::string pending;
    for (int i = 0; i < 2000; ++i) {
      const auto t0 = Clock::now();
      write_all(fd.get(), req.data(), req.size());
      if (!read_answer(fd.get(), pending)) break;
      us.push_back(millis(Clock::now() - t0) * 1000);
    }
    std::sort(us.begin(), us.end());
    return us;
  };
  const auto direct = gets(server.port(), "");
  const int before = server.connections.load();
  const auto proxied = gets(proxy.listener, "Cookie: pv=" + proxy.token + "\r\n");
  auto pct = [](const std::vector<double>& v, double p) { return v.empty() ? 0.0 : v[static_cast<std::size_t>(p * (v.size() - 1))]; };
  std::printf("2,000 keep-alive GETs of 1 KiB, one client connection\n");
  std::printf("  direct:  p50 %7.1f us  p99 %7.1f us\n", pct(direct, 0.5), pct(direct, 0.99));
  std::printf("  proxied: p50 %7.1f us  p99 %7.1f us  (p99 overhead %.1f us; goal: under 1 ms)\n",
              pct(proxied, 0.5), pct(proxied, 0.99), pct(proxied, 0.99) - pct(direct, 0.99));
  std::printf("  upstream connections for the proxied run: %d (goal: 1)\n",
              server.connections.load() - before);
}

void bench_ports() {
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 100; ++i) {
    std::uint16_t port = 0;
    silent.push_back(listen_loopback(port));
  }
  std::vector<std::unique_ptr<BenchServer>> http;
  for (int i = 0; i < 20; ++i) http.push_back(std::make_unique<BenchServer>("<title>x</title>"));
  std::size_t processes = 0;
  const double proc_ms = median_ms(5, [&] {
    auto sockets = list_port_sockets();
    processes = read_process_table().parents.size();
  });
  reset_port_snapshot_cache();
  const auto t0 = Clock::now();
  const auto fresh = port_snapshot({});
  const double refresh = millis(Clock::now() - t0);
  const auto t1 = Clock::now();
  const auto cached = port_snapshot({});
  const double cached_ms = millis(Clock::now() - t1);
  std::printf("port listing, %zu rows, %zu processes\n", fresh.rows.size(), processes);
  std::printf("  /proc reading:  %8.2f ms  (goal: under 50 ms with 2,000 processes)\n", proc_ms);
  std::printf("  refresh:        %8.2f ms  (goal: under 1.6 s)\n", refresh);
  std::printf("  cached answer:  %8.3f ms  (goal: under 5 ms; %zu rows)\n", cached_ms, cached.rows.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  bench_rewriting(rounds);
  bench_forward();
  bench_download();
  bench_keep_alive();
  bench_ports();
  return 0;
}
