#include "quarlo-desktop/src/lib/cloud/callback_listener.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/digest.h"
#include "lib/thread.h"
#include "lib/utf8.h"

namespace quarlo::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAcceptPoll = std::chrono::milliseconds(50);
constexpr std::size_t kReadChunk = 2048;
constexpr std::size_t kRequestCap = 8192;
constexpr std::size_t kHandlerStack = 256 * 1024;
constexpr std::string_view kNoCode = "callback carried no authorization code";

struct Outcome {
  enum class Kind { kIgnored, kFailed, kCode };
  Kind kind = Kind::kIgnored;
  std::string text;  // kFailed: the detail; kCode: the code
  UniqueFd connection;
};

// What one wait shares with its handlers. Outcomes that arrive after the
// wait ended are dropped at once, closing a connection they hold.
struct WaitShared {
  std::mutex mu;
  std::deque<Outcome> outcomes;
  bool ended = false;
  std::atomic<std::size_t> in_flight{0};

  void report(Outcome o) {
    std::lock_guard lock(mu);
    if (!ended) outcomes.push_back(std::move(o));
  }
  std::optional<Outcome> take() {
    std::lock_guard lock(mu);
    if (outcomes.empty()) return std::nullopt;
    Outcome o = std::move(outcomes.front());
    outcomes.pop_front();
    return o;
  }
  void end() {
    std::deque<Outcome> dropped;
    std::lock_guard lock(mu);
    ended = true;
    dropped.swap(outcomes);
  }
};

timeval to_timeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// Throws away what the peer has already sent, so closing with unread bytes
// does not reset the connection under the answer just written.
void discard_arrived(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

void close_after_answer(UniqueFd& connection) {
  discard_arrived(connection.get());
  ::shutdown(connection.get(), SHUT_RDWR);
  connection.reset();
}

// Until a line end, the cap, the peer's end or a failure (the read time
// running out is one); whatever came is parsed.
std::string read_request_head(int fd) {
  std::string buf;
  buf.reserve(1024);
  char chunk[kReadChunk];
  while (buf.find("\r\n") == std::string::npos && buf.size() < kRequestCap) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return buf;
}

struct CallbackQuery {
  std::optional<std::string> state;
  std::optional<std::string> code;
};

// Values are kept as sent (no percent-decoding); a later key wins.
CallbackQuery read_query(std::string_view query) {
  CallbackQuery q;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (key == "state") q.state = std::move(value);
    if (key == "code") q.code = std::move(value);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return q;
}

Outcome judge_connection(UniqueFd connection, const std::string& expected_state, const CallbackTimings& t) {
  const timeval rcv = to_timeval(t.read);
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
  const std::string text = utf8_lossy(read_request_head(connection.get()));
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto words = split_white_space(line);
  const std::string method = words.size() > 0 ? words[0] : "";
  const std::string target = words.size() > 1 ? words[1] : "";

  const std::size_t mark = target.find('?');
  const std::string_view path = std::string_view(target).substr(0, mark);
  if (method != "GET" || path != "/callback") {
    (void)send_all(connection.get(), kCallbackNotFound);
    close_after_answer(connection);
    return {};
  }
  CallbackQuery q;
  if (mark != std::string::npos) q = read_query(std::string_view(target).substr(mark + 1));

  if (!constant_time_equal(q.state.value_or(""), expected_state)) {
    answer_browser(std::move(connection), false, t);
    return {};
  }
  if (!q.code || q.code->empty()) {
    answer_browser(std::move(connection), false, t);
    return {Outcome::Kind::kFailed, std::string(kNoCode), {}};
  }
  return {Outcome::Kind::kCode, std::move(*q.code), std::move(connection)};
}

void handle_connection(UniqueFd connection, const std::string& expected_state, const CallbackTimings& t,
                       WaitShared& shared) {
  Outcome o = judge_connection(std::move(connection), expected_state, t);
  shared.in_flight.fetch_sub(1);
  shared.report(std::move(o));
}

CloudCallError listener_failed(int err) { return cloud_internal_error("callback listener: " + errno_text(err)); }

}  // namespace

Result<BrowserCallback, CloudCallError> wait_for_callback(UniqueFd listener, std::string expected_state,
                                                          const CallbackTimings& timings) {
  const auto deadline = Clock::now() + timings.deadline;
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(listener_failed(errno));
  auto shared = std::make_shared<WaitShared>();
  struct EndWait {
    WaitShared& s;
    ~EndWait() { s.end(); }
  } end_wait{*shared};

  for (;;) {
    if (auto o = shared->take()) {
      if (o->kind == Outcome::Kind::kFailed) return fail(cloud_error(kCloudAuth, std::move(o->text)));
      if (o->kind == Outcome::Kind::kCode) return BrowserCallback{std::move(o->text), std::move(o->connection)};
    }
    // Accepted sockets are blocking: the flag of the listener is not inherited.
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // A connection reset before we took it is the peer's business only.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return fail(listener_failed(err));
      if (Clock::now() >= deadline) return fail(cloud_error(kCloudCanceled, std::nullopt));
      std::this_thread::sleep_for(kAcceptPoll);
      continue;
    }
    UniqueFd connection(fd);
    if (shared->in_flight.load() >= kMaxCallbackHandlers) continue;  // closed without a byte
    shared->in_flight.fetch_add(1);
    auto conn = std::make_shared<UniqueFd>(std::move(connection));
    auto started = start_thread("sign-in-conn", kHandlerStack,
                                [conn, shared, state = expected_state, timings] {
                                  handle_connection(std::move(*conn), state, timings, *shared);
                                });
    if (!started) {
      shared->in_flight.fetch_sub(1);
      continue;
    }
    ::pthread_detach(*started);
  }
}

std::string callback_page_body(bool success) {
  const std::string_view title = success ? "You\u2019re signed in" : "Signing in didn\u2019t finish";
  const std::string_view text = success ? "You can close this window and return to the Quarlo app."
                                        : "Return to the Quarlo app and start signing in again.";
  std::string body =
      "<!doctype html><meta charset=utf-8><title>Quarlo</title><body style=\""
      "font-family:system-ui;background:#0b0b0e;color:#e6e6ea;text-align:center;padding-top:80px\"><h2>";
  body.append(title);
  body.append("</h2><p>");
  body.append(text);
  body.append("</p></body>");
  return body;
}

void answer_browser(UniqueFd connection, bool success, const CallbackTimings& timings) {
  const timeval snd = to_timeval(timings.send);
  ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
  const std::string body = callback_page_body(success);
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  reply += body;
  (void)send_all(connection.get(), reply);
  close_after_answer(connection);
}

}  // namespace quarlo::desktop
