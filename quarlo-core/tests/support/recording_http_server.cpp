#include "support/recording_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace quarlo::test {

RecordingHttpServer::RecordingHttpServer(std::vector<int> statuses)
    : statuses_(std::move(statuses)) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RecordingHttpServer::~RecordingHttpServer() {
  stop_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
}

std::vector<RecordedRequest> RecordingHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RecordingHttpServer::serve() {
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    std::size_t body_len = 0;
    for (;;) {
      ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        auto cl = data.find("Content-Length: ");
        if (cl == std::string::npos) cl = data.find("content-length: ");
        if (cl != std::string::npos && cl < header_end) body_len = std::stoul(data.substr(cl + 16));
      }
      if (data.size() >= header_end + 4 + body_len) break;
    }
    if (header_end == std::string::npos) continue;

    RecordedRequest req;
    std::string head = data.substr(0, header_end);
    auto line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.find(' ', sp1 + 1);
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      auto e = head.find("\r\n", at);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(at, e - at);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      at = e + 2;
    }
    req.body = data.substr(header_end + 4, body_len);
    int status;
    {
      std::lock_guard lock(mu_);
      std::size_t i = std::min(requests_.size(), statuses_.size() - 1);
      status = statuses_[i];
      requests_.push_back(std::move(req));
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status) +
                        " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)!::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

}  // namespace quarlo::test
