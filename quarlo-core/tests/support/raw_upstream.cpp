#include "support/raw_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "support/loopback_listener.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Where a chunked body that starts at `at` ends, once it is all there.
std::optional<std::size_t> chunked_end(const std::string& s, std::size_t at) {
  for (;;) {
    const std::size_t eol = s.find("\r\n", at);
    if (eol == std::string::npos) return std::nullopt;
    const std::size_t size = std::strtoull(s.c_str() + at, nullptr, 16);
    at = eol + 2;
    if (size == 0) {
      for (;;) {
        const std::size_t end = s.find("\r\n", at);
        if (end == std::string::npos) return std::nullopt;
        if (end == at) return end + 2;
        at = end + 2;
      }
    }
    if (s.size() < at + size + 2) return std::nullopt;
    at += size + 2;
  }
}

}  // namespace

std::optional<std::string> RawRequest::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& line : header_lines()) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string n = lower(line.substr(0, colon));
    while (!n.empty() && n.back() == ' ') n.pop_back();
    if (n != want) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  return std::nullopt;
}

std::vector<std::string> RawRequest::header_lines() const {
  std::vector<std::string> lines;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    at += 2;
    const std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    lines.push_back(head.substr(at, end - at));
    at = end;
  }
  return lines;
}

RawUpstream::RawUpstream(Handler handler, std::uint16_t port) : handler_(std::move(handler)) {
  auto listening = listen_on_loopback("raw upstream", port);
  listener_ = std::move(listening.fd);
  port_ = listening.port;
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawUpstream::~RawUpstream() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  acceptor_.join();
  for (auto& t : threads_) t.join();
}

std::vector<RawRequest> RawUpstream::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string RawUpstream::received_on(std::size_t n) const {
  std::lock_guard lock(mu_);
  return n >= 1 && n <= received_.size() ? received_[n - 1] : std::string();
}

bool RawUpstream::wait_requests(std::size_t n) const {
  return wait_until([&] {
    std::lock_guard lock(mu_);
    return requests_.size() >= n;
  });
}

std::size_t RawUpstream::close_idle() {
  std::lock_guard lock(mu_);
  for (int fd : idle_) ::shutdown(fd, SHUT_RDWR);
  const std::size_t closed = idle_.size();
  idle_.clear();
  return closed;
}

void RawUpstream::accept_loop() {
  accept_connections(listener_.get(), wake_.get(), [this](UniqueFd conn) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    const std::size_t number = ++connections_;
    const int fd = conn.release();
    received_.emplace_back();
    open_.push_back(fd);
    threads_.emplace_back([this, fd, number] { serve(fd, number); });
    return true;
  });
}

void RawUpstream::serve(int fd, std::size_t number) {
  std::string pending;
  char buf[65536];
  auto receive = [&]() -> bool {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(mu_);
    received_[number - 1].append(buf, static_cast<std::size_t>(n));
    return true;
  };
  auto set_idle = [&](bool idle) {
    std::lock_guard lock(mu_);
    std::erase(idle_, fd);
    if (idle && !stopping_) idle_.push_back(fd);
  };
  for (;;) {
    std::size_t end;
    set_idle(pending.empty());
    bool alive = true;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos && (alive = receive())) {
    }
    set_idle(false);
    if (!alive) break;
    RawRequest req;
    req.head = pending.substr(0, end + 4);
    req.connection = number;
    std::size_t body_end = end + 4;
    const std::string h = lower(req.head);
    if (h.find("\r\ntransfer-encoding:") != std::string::npos && h.find("chunked") != std::string::npos) {
      std::optional<std::size_t> e;
      while (!(e = chunked_end(pending, body_end)) && (alive = receive())) {
      }
      if (!e) break;
      body_end = *e;
    } else if (auto cl = req.header("content-length"); cl && !cl->empty() && std::isdigit(
                                                               static_cast<unsigned char>((*cl)[0]))) {
      const std::size_t n = std::strtoull(cl->c_str(), nullptr, 10);
      while (pending.size() < body_end + n && (alive = receive())) {
      }
      if (pending.size() < body_end + n) break;
      body_end += n;
    }
    req.body = pending.substr(end + 4, body_end - end - 4);
    pending.erase(0, body_end);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    RawReply reply = handler_(req);
    if (reply.no_answer) break;
    std::size_t off = 0;
    while (off < reply.bytes.size()) {
      const ssize_t n = ::send(fd, reply.bytes.data() + off, reply.bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    if (reply.close) break;
  }
  std::lock_guard lock(mu_);
  std::erase(idle_, fd);
  std::erase(open_, fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace quarlo::test
