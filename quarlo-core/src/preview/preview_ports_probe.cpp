// The port listing's probes: one HTTP request per port on a loopback
// address, all of a refresh at once on an event loop of its own, each
// bounded by one deadline over connecting, writing and reading.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "preview/preview_io.h"
#include "preview/preview_ports.h"

// The coroutines here keep values that need destruction out of co_await
// expressions (named locals instead): GCC 12 destroys some such temporaries
// twice. GCC 12 also takes Asio's own frame allocator for a mismatched one
// where it inlines a coroutine into another; the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarlo {

using namespace preview_net;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool holds_title_end(std::string_view bytes) {
  static constexpr std::string_view kEnd = "</title>";
  if (bytes.size() < kEnd.size()) return false;
  for (std::size_t i = 0; i + kEnd.size() <= bytes.size(); ++i) {
    std::size_t k = 0;
    while (k < kEnd.size()) {
      char c = bytes[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kEnd[k]) break;
      ++k;
    }
    if (k == kEnd.size()) return true;
  }
  return false;
}

asio::awaitable<ProbeResult> probe_http_port(std::uint16_t port, bool ipv4) {
  auto ex = co_await asio::this_coro::executor;
  const int fd = ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return ProbeResult{};
  tcp::socket sock(ex);
  error_code ec;
  sock.assign(ipv4 ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return ProbeResult{};
  }
  // One deadline for the whole probe: when it passes the socket closes and
  // whatever waits on it ends.
  Deadline deadline(ex);
  deadline.arm(kProbeDeadline, [&sock] {
    error_code ignored;
    sock.close(ignored);
  });
  const tcp::endpoint endpoint(ipv4 ? asio::ip::address(asio::ip::address_v4::loopback())
                                    : asio::ip::address(asio::ip::address_v6::loopback()),
                               port);
  auto [cec] = co_await sock.async_connect(endpoint, tuple_awaitable);
  if (cec) co_return ProbeResult{};
  const std::string host = ipv4 ? "localhost:" + std::to_string(port) : "[::1]:" + std::to_string(port);
  const std::string request = "GET / HTTP/1.1\r\nHost: " + host +
                              "\r\nUser-Agent: quarlo-preview\r\nAccept: text/html,application/"
                              "json;q=0.9,*/*;q=0.5\r\nConnection: close\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(request), tuple_awaitable);
  if (wec) co_return ProbeResult{};
  std::string got(kProbeReadLimit, '\0');
  std::size_t n = 0;
  while (n < got.size()) {
    auto [rec, k] = co_await sock.async_read_some(asio::buffer(got.data() + n, got.size() - n),
                                                  tuple_awaitable);
    const std::size_t before = n;
    n += k;
    if (rec || k == 0) break;
    // "</title>" may straddle two reads.
    const std::size_t from = before >= 7 ? before - 7 : 0;
    if (holds_title_end(std::string_view(got).substr(from, n - from))) break;
  }
  deadline.disarm();
  error_code ignored;
  sock.close(ignored);
  if (n == 0) co_return ProbeResult{};
  got.resize(n);
  co_return read_probe_answer(got);
}

}  // namespace

std::vector<ProbeResult> probe_http_ports(const std::vector<std::pair<std::uint16_t, bool>>& ports) {
  std::vector<ProbeResult> results(ports.size());
  asio::io_context io(1);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    asio::co_spawn(
        io,
        [&results, i, port = ports[i].first, ipv4 = ports[i].second]() -> asio::awaitable<void> {
          ProbeResult r = co_await probe_http_port(port, ipv4);
          if (ipv4 && !r.responded) {
            ProbeResult v6 = co_await probe_http_port(port, false);
            r = std::move(v6);
          }
          results[i] = std::move(r);
        },
        asio::detached);
  }
  io.run();
  return results;
}

}  // namespace quarlo
