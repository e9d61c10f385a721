#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "lib/fd.h"

namespace quarlo::test {
namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

UniqueFd connect_to(const std::string& host, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  auto& a4 = reinterpret_cast<sockaddr_in&>(ss);
  auto& a6 = reinterpret_cast<sockaddr_in6&>(ss);
  if (::inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    len = sizeof a4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) == 1) {
    family = AF_INET6;
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    len = sizeof a6;
  } else {
    throw std::runtime_error("not an address: " + host);
  }
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket: " + errno_text(errno));
  // A server that never answers fails the test instead of hanging it.
  timeval limit{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    throw std::runtime_error("connect to " + host + ":" + std::to_string(port) + ": " +
                             errno_text(errno));
  return fd;
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  auto want = lower(std::string(name));
  for (const auto& [n, v] : headers)
    if (n == want) return v;
  return std::nullopt;
}

std::string http_request_bytes(const HttpCall& call) {
  std::string req = call.method + " " + call.target + " HTTP/1.1\r\n";
  const bool v6 = call.host.find(':') != std::string::npos;
  req += "Host: " + (v6 ? "[" + call.host + "]" : call.host) + "\r\n";
  req += "Connection: close\r\n";
  for (const auto& [n, v] : call.headers) req += n + ": " + v + "\r\n";
  if (call.body) req += "Content-Length: " + std::to_string(call.body->size()) + "\r\n";
  req += "\r\n";
  if (call.body) req += *call.body;
  return req;
}

HttpReply parse_http_reply(std::string_view raw) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos || !raw.starts_with("HTTP/1."))
    throw std::runtime_error("not an HTTP answer: " + std::string(raw.substr(0, 200)));
  HttpReply r;
  auto head = raw.substr(0, end);
  auto line_end = head.find("\r\n");
  auto status_line = head.substr(0, line_end);
  r.status = std::stoi(std::string(status_line.substr(9, 3)));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    auto line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(lower(std::string(line.substr(0, colon))), std::string(value));
    }
    pos = e + 2;
  }
  r.body = std::string(raw.substr(end + 4));
  return r;
}

HttpReply http_call(std::uint16_t port, const HttpCall& call) {
  UniqueFd fd = connect_to(call.host, port);
  auto req = http_request_bytes(call);
  // A refused body may be cut short by the server; the answer still counts.
  (void)send_all(fd.get(), req);
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return parse_http_reply(raw);
}

bool HttpConnection::send(std::string_view bytes) { return send_all(fd_.get(), bytes); }

bool HttpConnection::fill() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

HttpReply HttpConnection::read_reply(bool head_request) {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) throw std::runtime_error("the connection ended before an answer: " + buf_);
  HttpReply r = parse_http_reply(std::string_view(buf_).substr(0, end + 4));
  buf_.erase(0, end + 4);
  std::size_t length = 0;
  if (auto cl = r.header("content-length"); cl && !head_request) length = std::stoul(*cl);
  while (buf_.size() < length)
    if (!fill()) throw std::runtime_error("the connection ended inside a body");
  r.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return r;
}

bool HttpConnection::closed_by_server() { return buf_.empty() && !fill(); }

HttpReply http_get(std::uint16_t port, std::string target,
                   std::vector<std::pair<std::string, std::string>> headers) {
  HttpCall c;
  c.target = std::move(target);
  c.headers = std::move(headers);
  return http_call(port, c);
}

}  // namespace quarlo::test
