// The web preview's hot paths, next to references measured in the same
// run:
//
// - rewrite_origins_in_text over a 1.9 MB page holding 20,000 links to the
//   development host, plain and escaped-slash patterns (as two passes, and
//   in the one scan the proxy uses), next to one std::string::find pass
//   over the same page;
// - forward_response_body passing 256 MiB of a chunked answer between
//   loopback sockets, next to a plain copy between the same sockets;
// - rewrite_response_body of a 2 MiB gzip page with 5,000 links;
// - against a real nginx (Debian's nginx-light, started here on a loopback
//   port with its own temporary config, stopped at the end) serving the same
//   folder, and the preview proxy in front of that nginx, one after the
//   other in each of 5 rounds (medians, ratio preview / nginx): the 1.9 MB
//   page with 20,000 links (rewritten through the preview), 2,000 keep-alive
//   GETs of 1 KiB of text (p50), GETs of a 4 KiB HTML page on 1 and 8
//   connections (requests per second; the preview closes the connection
//   after each rewritten page, as it must), and a 50 MB file (MB/s);
// - the daemon's memory for 500 idle authorised client connections;
// - the port listing: reading /proc, a refresh with 100 silent and 20 HTTP
//   listening ports, and a cached answer.
//
// Run it pinned to two cores, on a machine with little else running:
//   taskset -c 2,3 build/release/bench/bench-preview [rounds [part]]
// (rounds default to 20; a part is one of rewrite, forward, nginx, idle,
// ports, or page: the page through the preview and nginx alone, `rounds`
// times each)
#include <arpa/inet.h>
#include <malloc.h>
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
#include <cctype>
#include <filesystem>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/fd.h"
#include "nginx_peer.h"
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
  const std::string page = page_with_links(20000, 1'900'000);
  const std::string plain = "(?i)(?:https?:)?//localhost(?::\\d+)?";
  const std::string escaped = "(?i)(?:https?:)?\\\\/\\\\/localhost(?::\\d+)?";
  const double both = median_ms(rounds, [&] {
    std::string once = rewrite_origins_in_text(page, plain, "https://p.example");
    std::string twice = rewrite_origins_in_text(once, escaped, "https:\\/\\/p.example");
  });
  // The proxy's own passes run over text known to be valid UTF-8.
  const double known = median_ms(rounds, [&] {
    std::string once = rewrite_origins_in_text(page, plain, "https://p.example", true);
    std::string twice = rewrite_origins_in_text(once, escaped, "https:\\/\\/p.example", true);
  });
  // As the proxy runs them: one scan of the text where it gives the same
  // bytes as the two passes.
  const double one_scan = median_ms(rounds, [&] {
    std::string out = rewrite_dev_host_urls(page, "localhost", "https://p.example");
  });
  std::size_t found = 0;
  const double reference = median_ms(rounds, [&] {
    found = 0;
    for (std::size_t at = page.find("localhost"); at != std::string::npos; at = page.find("localhost", at + 1))
      ++found;
  });
  std::printf("rewrite_origins_in_text, %.2f MiB page, %zu links\n", page.size() / 1048576.0, found);
  std::printf("  plain + escaped passes: %8.2f ms  (goal: under 20 ms)\n", both);
  std::printf("  the same, text known valid: %5.2f ms\n", known);
  std::printf("  both in one scan, as the proxy runs them: %5.2f ms\n", one_scan);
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

// ---- against nginx ----

// One HTTP/1.1 client connection: requests written whole, answers read by
// their Content-Length (or to the end of the stream), reconnecting when an
// answer closes the connection.
class Client {
 public:
  Client(std::uint16_t port, std::string request) : port_(port), request_(std::move(request)) {}

  // One answer's body length; nothing when the exchange failed.
  std::optional<std::size_t> get() {
    if (!fd_) {
      fd_ = connect_loopback(port_);
      pending_.clear();
    }
    if (!write_all(fd_.get(), request_.data(), request_.size())) return fail();
    std::size_t end = std::string::npos;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return fail();
    const std::string_view head(pending_.data(), end + 4);
    const auto length = header_number(head, "content-length");
    const bool closes = !length || header_has(head, "connection", "close");
    std::size_t body = 0;
    if (length) {
      // The room for the whole answer, once, as a client that reads the
      // length does (the same for both ends).
      pending_.reserve(end + 4 + *length);
      while (pending_.size() < end + 4 + *length)
        if (!fill()) return fail();
      body = *length;
      pending_.erase(0, end + 4 + *length);
    } else {
      body = pending_.size() - end - 4;
      pending_.clear();
      for (ssize_t n; (n = ::read(fd_.get(), buf_, sizeof buf_)) > 0;) body += static_cast<std::size_t>(n);
    }
    if (closes) fd_.reset();
    return body;
  }

 private:
  static std::optional<std::size_t> header_number(std::string_view head, std::string_view name) {
    const auto at = find_header(head, name);
    if (at == std::string_view::npos) return std::nullopt;
    return std::strtoull(head.data() + at, nullptr, 10);
  }
  static bool header_has(std::string_view head, std::string_view name, std::string_view word) {
    const auto at = find_header(head, name);
    return at != std::string_view::npos && head.substr(at, word.size()) == word;
  }
  // Where the value of the header begins, names compared without case.
  static std::size_t find_header(std::string_view head, std::string_view name) {
    for (std::size_t line = head.find("\r\n"); line != std::string_view::npos;
         line = head.find("\r\n", line + 2)) {
      const std::size_t at = line + 2;
      if (head.size() < at + name.size() + 1 || head[at + name.size()] != ':') continue;
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(head[at + i])) == name[i];
      if (!same) continue;
      std::size_t v = at + name.size() + 1;
      while (v < head.size() && head[v] == ' ') ++v;
      return v;
    }
    return std::string_view::npos;
  }
  bool fill() {
    const ssize_t n = ::read(fd_.get(), buf_, sizeof buf_);
    if (n <= 0) return false;
    pending_.append(buf_, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<std::size_t> fail() {
    fd_.reset();
    return std::nullopt;
  }

  std::uint16_t port_;
  std::string request_;
  UniqueFd fd_;
  std::string pending_;
  char buf_[65536];
};

std::string get_request(std::string_view path, std::uint16_t port, std::string_view cookie) {
  std::string r = "GET ";
  r += path;
  r += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!cookie.empty()) r += "Cookie: pv=" + std::string(cookie) + "\r\n";
  r += "\r\n";
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The two ends every figure is taken at, in the same round one after the
// other: nginx itself, and the preview proxy in front of that nginx.
struct Ends {
  std::uint16_t nginx;
  std::uint16_t proxy;
  std::string token;
  std::uint16_t port(bool through) const { return through ? proxy : nginx; }
  std::string cookie(bool through) const { return through ? token : std::string(); }
};

// Medians of `rounds` figures at each end, taken in turn; prints one line
// with the ratio preview / nginx.
// A goal of 0 is none.
template <class F>
void compare(int rounds, const char* what, const char* unit, double goal, bool higher_is_better,
             F measure) {
  std::vector<double> nginx, proxy;
  for (int r = 0; r < rounds; ++r) {
    nginx.push_back(measure(false));
    proxy.push_back(measure(true));
  }
  // Each round's figures on stderr when asked, to see how they spread.
  if (std::getenv("BENCH_ROUNDS_TO_STDERR"))
    for (int r = 0; r < rounds; ++r)
      std::fprintf(stderr, "%s round %d nginx %.3f preview %.3f\n", what, r, nginx[r], proxy[r]);
  const double n = median(nginx), p = median(proxy);
  const double ratio = n > 0 ? p / n : 0.0;
  // The spread: each round's own ratio.
  double lo = 0, hi = 0;
  for (int r = 0; r < rounds; ++r) {
    const double each = nginx[r] > 0 ? proxy[r] / nginx[r] : 0.0;
    lo = r == 0 ? each : std::min(lo, each);
    hi = r == 0 ? each : std::max(hi, each);
  }
  std::printf("  %-34s nginx %9.1f %-5s preview %9.1f %-5s ratio %5.2fx (rounds %.2f-%.2f)", what, n,
              unit, p, unit, ratio, lo, hi);
  if (goal > 0) {
    const bool met = higher_is_better ? ratio >= goal : ratio <= goal;
    std::printf(" (goal: %s %.1fx: %s)", higher_is_better ? "at least" : "at most", goal,
                met ? "met" : "missed");
  }
  std::printf("\n");
}

// Requests per second over `connections` client connections for about
// `seconds`, each connection on its own thread.
double requests_per_second(std::uint16_t port, const std::string& request, int connections,
                           double seconds_for) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      Client client(port, request);
      std::uint64_t n = 0, bad = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (client.get()) ++n;
        else if (++bad > 100) break;
      }
      done += n;
      failed += bad;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds_for));
  stop = true;
  for (auto& t : threads) t.join();
  if (failed.load() > 0) std::fprintf(stderr, "  (%llu failed requests)\n", static_cast<unsigned long long>(failed.load()));
  return done.load() / seconds(Clock::now() - t0);
}

// `page_only`: the 1.9 MB page alone, in `rounds` rounds, with every
// round's ratio (for profiling the page and seeing its spread).
void bench_against_nginx(int rounds, bool page_only = false) {
  if (!bench::NginxPeer::installed()) {
    std::printf("against nginx: skipped, %s is not installed (apt-get install nginx-light)\n",
                bench::NginxPeer::kProgram);
    return;
  }
  char dir[] = "/tmp/quarlo-bench-preview-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  const std::string root = dir;
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(root + "/" + name, std::ios::binary) << bytes;
  };
  const std::string page = page_with_links(20000, 1'900'000);
  put("page.html", page);
  put("small.txt", std::string(1024, 't'));
  std::string html = "<!doctype html><html><head><title>Small</title></head><body>\n";
  while (html.size() < 4096 - 16) html += "<p>Lorem ipsum dolor sit amet.</p>\n";
  html.resize(4096 - 15);
  html += "</body></html>\n";
  put("small.html", html);
  put("big.bin", std::string(50'000'000, 'b'));
  try {
    bench::NginxPeer nginx(root);
    Proxy proxy(nginx.port());
    const Ends ends{nginx.port(), proxy.listener, proxy.token};
    std::printf("against nginx %s (pid %d, 2 workers) on 127.0.0.1:%u; medians of %d, "
                "interleaved\n",
                bench::NginxPeer::kProgram, static_cast<int>(nginx.pid()), nginx.port(), rounds);

    // Learning the development host from the page once, as a browser's first
    // visit does: from then on every page is rewritten towards it.
    Client(proxy.listener, get_request("/page.html", proxy.listener, proxy.token)).get();

    std::size_t page_out = 0;
    compare(page_only ? rounds : 5, "1.9 MB page, 20,000 links", "ms", 3.0, false, [&](bool through) {
      const auto t0 = Clock::now();
      auto got = Client(ends.port(through), get_request("/page.html", ends.port(through),
                                                        ends.cookie(through)))
                     .get();
      if (through && got) page_out = *got;
      return millis(Clock::now() - t0);
    });
    std::printf("    (%zu bytes from nginx, %zu rewritten through the preview)\n", page.size(),
                page_out);
    if (page_only) {
      const int pid = static_cast<int>(nginx.pid());
      nginx.stop();
      std::printf("  nginx (pid %d) stopped with its workers\n", pid);
      std::filesystem::remove_all(root);
      return;
    }

    compare(rounds, "1 KiB text, one connection, p50", "us", 0.0, false, [&](bool through) {
      Client client(ends.port(through),
                    get_request("/small.txt", ends.port(through), ends.cookie(through)));
      std::vector<double> us;
      for (int i = 0; i < 2000; ++i) {
        const auto t0 = Clock::now();
        if (!client.get()) break;
        us.push_back(millis(Clock::now() - t0) * 1000);
      }
      return median(us);
    });
    for (int connections : {1, 8}) {
      const std::string what = "4 KiB HTML, " + std::to_string(connections) +
                               (connections == 1 ? " connection" : " connections");
      compare(rounds, what.c_str(), "req/s", connections == 1 ? 0.0 : 0.4, true,
              [&](bool through) {
                return requests_per_second(
                    ends.port(through),
                    get_request("/small.html", ends.port(through), ends.cookie(through)),
                    connections, 0.5);
              });
    }
    {
      // The preview must close the connection after a rewritten page: nginx
      // with a new connection for each request shows what that costs alone.
      std::vector<double> closing;
      std::string request = get_request("/small.html", nginx.port(), "");
      request.insert(request.size() - 2, "Connection: close\r\n");
      for (int r = 0; r < rounds; ++r)
        closing.push_back(requests_per_second(nginx.port(), request, 8, 0.5));
      std::printf("    (nginx with a new connection per request, 8 connections: %.1f req/s)\n",
                  median(closing));
    }
    compare(rounds, "50 MB file", "MB/s", 0.6, true, [&](bool through) {
      const auto t0 = Clock::now();
      auto got =
          Client(ends.port(through), get_request("/big.bin", ends.port(through), ends.cookie(through)))
              .get();
      return got ? *got / 1e6 / seconds(Clock::now() - t0) : 0.0;
    });
    const int pid = static_cast<int>(nginx.pid());
    nginx.stop();
    std::printf("  nginx (pid %d) stopped with its workers\n", pid);
  } catch (const std::runtime_error& e) {
    std::printf("against nginx: skipped, %s\n", e.what());
  }
  std::filesystem::remove_all(root);
}

void bench_idle_connections() {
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
#ifdef __GLIBC__
  // The proxy runs in the daemon, whose allocator keeps blocks of up to
  // 2 MiB once freed (see run_daemon): measured here as it runs there.
  ::mallopt(M_ARENA_MAX, 4);
  ::mallopt(M_MMAP_THRESHOLD, 2 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 6 << 20);
#endif
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // A second argument runs one part only: rewrite, forward, nginx, idle,
  // ports or page.
  const std::string only = argc > 2 ? argv[2] : "";
  auto part = [&](const char* name) { return only.empty() || only == name; };
  if (part("rewrite")) bench_rewriting(rounds);
  if (part("forward")) bench_forward();
  if (part("nginx")) bench_against_nginx(5);
  if (only == "page") bench_against_nginx(rounds, true);
  if (part("idle")) bench_idle_connections();
  if (part("ports")) bench_ports();
  return 0;
}
