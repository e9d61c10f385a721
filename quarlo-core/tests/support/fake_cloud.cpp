#include "support/fake_cloud.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <thread>

#include "support/http_client.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

namespace quarlo::test {

std::optional<std::string> FakeCloudRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return std::nullopt;
}

FakeCloud::FakeCloud() {
  server_ = std::make_unique<ScriptedHttpServer>([this](const ScriptedRequest& req, int fd) {
    FakeCloudRequest seen;
    seen.at = std::chrono::steady_clock::now();
    seen.method = req.method;
    seen.target = req.target;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      seen.headers.emplace(std::move(lower), value);
    }
    seen.body = req.body;
    const std::string path = req.target.substr(0, req.target.find('?'));
    std::optional<std::uint16_t> forward;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(seen));
      for (const auto& [prefix, port] : forwards_)
        if (path == prefix || (prefix.ends_with('/') && path.starts_with(prefix))) forward = port;
    }
    if (forward) {
      join(req, fd, *forward);
      return;
    }
    const FakeCloudAnswer answer = answer_for(req.method, path);
    if (answer.hold) {
      (void)server_->hold(fd);
      return;
    }
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    std::vector<std::pair<std::string, std::string>> headers = {{"Connection", "close"}};
    if (!answer.body.empty()) headers.emplace_back("Content-Type", answer.content_type);
    headers.insert(headers.end(), answer.headers.begin(), answer.headers.end());
    write_all(fd, http_answer(answer.status, headers, answer.body));
  });
}

FakeCloud::~FakeCloud() {
  stopping_ = true;
  server_.reset();
}

void FakeCloud::forward(std::string path, std::uint16_t port) {
  std::lock_guard lock(mu_);
  forwards_[std::move(path)] = port;
}

void FakeCloud::join(const ScriptedRequest& req, int fd, std::uint16_t port) {
  UniqueFd upstream;
  try {
    upstream = connect_to("127.0.0.1", port);
  } catch (const std::exception&) {
    write_all(fd, http_answer(502, {{"Connection", "close"}}, ""));
    return;
  }
  std::string head = req.method + " " + req.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : req.headers) head += name + ": " + value + "\r\n";
  head += "\r\n" + req.body;
  write_all(upstream.get(), head);
  // Copies both ways until a side closes; checks for the fake's end now
  // and then, so it never keeps the fake from stopping.
  pollfd p[2] = {{fd, POLLIN, 0}, {upstream.get(), POLLIN, 0}};
  char buf[16384];
  while (!stopping_) {
    int n = ::poll(p, 2, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    bool ended = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (got <= 0) {
        ended = true;
        break;
      }
      write_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(got)));
    }
    if (ended) break;
  }
  ::shutdown(upstream.get(), SHUT_RDWR);
}

std::uint16_t FakeCloud::port() const { return server_->port(); }

std::string FakeCloud::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeCloud::script(std::string method, std::string path, std::vector<FakeCloudAnswer> answers) {
  std::lock_guard lock(mu_);
  scripts_[{std::move(method), std::move(path)}] = Script{std::move(answers), 0};
}

FakeCloudAnswer FakeCloud::answer_for(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = scripts_.find({method, path});
  if (it == scripts_.end() || it->second.answers.empty())
    return FakeCloudAnswer{.status = 404, .body = R"({"error":"not_found"})"};
  Script& s = it->second;
  const FakeCloudAnswer& a = s.answers[std::min(s.next, s.answers.size() - 1)];
  if (s.next < s.answers.size()) ++s.next;
  return a;
}

std::vector<FakeCloudRequest> FakeCloud::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeCloudRequest> FakeCloud::requests(std::string_view method, std::string_view path) const {
  std::vector<FakeCloudRequest> out;
  std::lock_guard lock(mu_);
  for (const auto& r : requests_)
    if (r.method == method && std::string_view(r.target).substr(0, r.target.find('?')) == path)
      out.push_back(r);
  return out;
}

bool FakeCloud::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        std::lock_guard lock(mu_);
        return requests_.size() >= n;
      },
      timeout);
}

}  // namespace quarlo::test
