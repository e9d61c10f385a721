#include "support/recording_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "support/scripted_http_server.h"

namespace quarlo::test {

RecordingHttpServer::RecordingHttpServer(std::vector<int> statuses) {
  for (int s : statuses) answers_.push_back(ScriptedAnswer{s, "{}"});
  if (answers_.empty()) answers_.push_back(ScriptedAnswer{});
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

void RecordingHttpServer::script(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mu_);
  if (answers.empty()) answers.push_back(ScriptedAnswer{});
  // Entries count from the next request on.
  std::vector<ScriptedAnswer> s(requests_.size(), answers.front());
  s.insert(s.end(), answers.begin(), answers.end());
  answers_ = std::move(s);
}

void RecordingHttpServer::release_held() {
  std::lock_guard lock(mu_);
  held_.clear();
}

bool RecordingHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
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
    req.at = std::chrono::steady_clock::now();
    if (auto agent = req.headers.find("user-agent");
        agent != req.headers.end() && agent->second == kPortProbeAgent) {
      // Another test's port listing probing every listener: not this test's.
      const std::string reply = "HTTP/1.1 404 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      continue;
    }
    ScriptedAnswer answer;
    {
      std::lock_guard lock(mu_);
      std::size_t i = std::min(requests_.size(), answers_.size() - 1);
      answer = answers_[i];
      requests_.push_back(std::move(req));
      if (answer.status == kNoAnswer) held_.push_back(std::move(conn));
    }
    recorded_.notify_all();
    if (answer.status == kNoAnswer) continue;
    std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                        " X\r\nContent-Length: " + std::to_string(answer.body.size()) +
                        "\r\nConnection: close\r\n\r\n" + answer.body;
    (void)!::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

}  // namespace quarlo::test
