#include "cloud_fakes.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "lib/env.h"
#include "quarlo-desktop/src/lib/cloud/cloud_token.h"
#include "quarlo-desktop/src/lib/runtime_io.h"
#include "support/http_client.h"

namespace quarlo::desktop::test {
namespace {

namespace asio = boost::asio;

TokenStoreError unavailable() { return {TokenStoreError::Kind::kUnavailable, "no Secret Service here"}; }

// The browser part runs after the opener has answered, as a real browser
// does, and its stdio leads nowhere so the opener's pipe is not held.
constexpr const char* kFakeXdgOpen = R"PY(#!/usr/bin/python3
import os, socket, sys, time, urllib.parse
here = os.path.dirname(os.path.abspath(__file__))
url = sys.argv[1]
with open(os.path.join(here, "opened"), "a") as f:
    f.write(url + "\n")
with open(os.path.join(here, "opened")) as f:
    n = len(f.read().splitlines())
if os.path.exists(os.path.join(here, "no-browser")):
    sys.exit(0)
if os.fork() != 0:
    sys.exit(0)
null = os.open(os.devnull, os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)
if os.path.exists(os.path.join(here, "hold-%d" % n)):
    limit = time.time() + 120
    while not os.path.exists(os.path.join(here, "release-%d" % n)) and time.time() < limit:
        time.sleep(0.05)
query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
state = query["state"][0]
back = urllib.parse.urlsplit(query["redirect_uri"][0])
s = socket.create_connection((back.hostname, back.port), timeout=60)
s.sendall(("GET %s?code=c1&state=%s HTTP/1.1\r\nHost: %s\r\n\r\n" % (back.path, state, back.netloc)).encode())
page = b""
while True:
    try:
        got = s.recv(65536)
    except OSError:
        break
    if not got:
        break
    page += got
with open(os.path.join(here, "page-%d.part" % n), "wb") as f:
    f.write(page)
os.rename(os.path.join(here, "page-%d.part" % n), os.path.join(here, "page-%d" % n))
os._exit(0)
)PY";

template <class Body>
CloudCommandResult run_body(DesktopRuntime& rt, Body body) {
  // co_spawn wants a default-constructible result.
  auto wrapped = [](Body b) -> asio::awaitable<std::optional<CloudCommandResult>> { co_return co_await b(); };
  auto future = asio::co_spawn(runtime_io(rt), wrapped(std::move(body)), asio::use_future);
  return *future.get();
}

}  // namespace

Result<std::optional<std::string>, TokenStoreError> MemoryTokenStore::lookup() {
  std::lock_guard lock(mu_);
  ++lookups_;
  if (unavailable_) return fail(unavailable());
  if (read_fails_) return fail(TokenStoreError{TokenStoreError::Kind::kFailed, "read refused"});
  return item_;
}

Result<void, TokenStoreError> MemoryTokenStore::store(const std::string& token) {
  std::lock_guard lock(mu_);
  if (unavailable_) return fail(unavailable());
  if (write_fails_) return fail(TokenStoreError{TokenStoreError::Kind::kFailed, "write refused"});
  item_ = token;
  return {};
}

Result<void, TokenStoreError> MemoryTokenStore::clear() {
  std::lock_guard lock(mu_);
  if (unavailable_) return fail(unavailable());
  item_.reset();
  return {};
}

std::optional<std::string> MemoryTokenStore::item() const {
  std::lock_guard lock(mu_);
  return item_;
}
void MemoryTokenStore::set_item(std::optional<std::string> token) {
  std::lock_guard lock(mu_);
  item_ = std::move(token);
}
void MemoryTokenStore::set_unavailable(bool on) {
  std::lock_guard lock(mu_);
  unavailable_ = on;
}
void MemoryTokenStore::set_write_fails(bool on) {
  std::lock_guard lock(mu_);
  write_fails_ = on;
}
void MemoryTokenStore::set_read_fails(bool on) {
  std::lock_guard lock(mu_);
  read_fails_ = on;
}
int MemoryTokenStore::lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

MemoryStoreGuard::MemoryStoreGuard() : store_(std::make_shared<MemoryTokenStore>()) { set_cloud_token_store(store_); }
MemoryStoreGuard::~MemoryStoreGuard() { set_cloud_token_store(std::make_shared<MemoryTokenStore>()); }

FakeBrowser::FakeBrowser() : path_("PATH", dir_.path() + ":" + env_get("PATH").value_or("/usr/bin:/bin")) {
  quarlo::test::put_file(dir_.file("xdg-open"), kFakeXdgOpen, 0755);
}

void FakeBrowser::no_browser() { quarlo::test::put_file(dir_.file("no-browser"), ""); }
void FakeBrowser::hold(int n) { quarlo::test::put_file(dir_.file("hold-" + std::to_string(n)), ""); }
void FakeBrowser::release(int n) { quarlo::test::put_file(dir_.file("release-" + std::to_string(n)), ""); }

std::vector<std::string> FakeBrowser::opened() const {
  std::vector<std::string> urls;
  std::ifstream in(dir_.file("opened"));
  for (std::string line; std::getline(in, line);) urls.push_back(line);
  return urls;
}

std::optional<std::string> FakeBrowser::page(int n, std::chrono::milliseconds limit) const {
  const std::string path = dir_.file("page-" + std::to_string(n));
  if (!quarlo::test::wait_until([&] { return std::ifstream(path).good(); }, limit)) return std::nullopt;
  return quarlo::test::file_text(path);
}

std::optional<std::string> query_value(const std::string& url, const std::string& key) {
  const auto mark = url.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::stringstream pieces(url.substr(mark + 1));
  for (std::string piece; std::getline(pieces, piece, '&');) {
    const auto eq = piece.find('=');
    if (piece.substr(0, eq) == key) return eq == std::string::npos ? "" : piece.substr(eq + 1);
  }
  return std::nullopt;
}

std::string raw_exchange(std::uint16_t port, const std::string& request) {
  UniqueFd fd = quarlo::test::connect_to("127.0.0.1", port);
  const timeval limit{60, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (!request.empty()) (void)send_all(fd.get(), request);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

CloudCommandResult run_login(DesktopRuntime& rt, CallbackTimings timings) {
  return run_body(rt, [&rt, timings] { return cloud_login(rt.blocking(), timings); });
}
CloudCommandResult run_me(DesktopRuntime& rt) {
  return run_body(rt, [&rt] { return cloud_me(rt.blocking()); });
}
CloudCommandResult run_logout(DesktopRuntime& rt) {
  return run_body(rt, [&rt] { return cloud_logout(rt.blocking()); });
}

std::string expected_page_answer(bool success) {
  // Written out here, not taken from the code under test.
  const std::string body =
      std::string("<!doctype html><meta charset=utf-8><title>Quarlo</title><body style=\"font-family:system-ui;"
                  "background:#0b0b0e;color:#e6e6ea;text-align:center;padding-top:80px\"><h2>") +
      (success ? "You\xE2\x80\x99re signed in</h2><p>You can close this window and return to the Quarlo app."
               : "Signing in didn\xE2\x80\x99t finish</h2><p>Return to the Quarlo app and start signing in again.") +
      "</p></body>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

RawAnswer split_answer(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

}  // namespace quarlo::desktop::test
