#include "support/fake_host.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quarlo::test {
namespace {

using protocol::FrameType;

// Waits for `fd` to be readable; false once the wake pipe fires.
bool wait_readable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

}  // namespace

FakeHost::FakeHost(std::string socket_path, std::string session_id)
    : path_(std::move(socket_path)) {
  welcome_.id = std::move(session_id);
  welcome_.host_version = "0.0.0-fake";
  welcome_.size = {80, 24};
  welcome_.size_mode = std::string(protocol::kSizeModeAuto);
  welcome_.created_at = 1700000000;

  auto wake = make_pipe();
  if (!wake) throw std::runtime_error(wake.error());
  wake_ = std::move(*wake);

  sockaddr_un addr{};
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("fake host: path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) throw std::runtime_error("fake host: socket: " + errno_text(errno));
  ::unlink(path_.c_str());
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("fake host: bind " + path_ + ": " + errno_text(errno));
  ::chmod(path_.c_str(), 0600);
  if (::listen(listener_.get(), 16) != 0)
    throw std::runtime_error("fake host: listen: " + errno_text(errno));
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHost::~FakeHost() {
  char b = 1;
  (void)!::write(wake_.write.get(), &b, 1);
  acceptor_.join();
  // The acceptor has stopped: nothing adds to threads_ any more.
  for (auto& t : threads_) t.join();
  ::unlink(path_.c_str());
}

void FakeHost::set_welcome(protocol::Welcome w) {
  std::lock_guard lock(mu_);
  welcome_ = std::move(w);
}

void FakeHost::on(FrameType type, Responder r) {
  std::lock_guard lock(mu_);
  responders_[type] = std::move(r);
}

void FakeHost::go_silent() {
  std::lock_guard lock(mu_);
  silent_ = true;
}

void FakeHost::set_greeting(std::string bytes) {
  std::lock_guard lock(mu_);
  greeting_ = std::move(bytes);
}

FakeHost::Reply FakeHost::error_reply(std::string_view code, std::string_view msg, bool fatal) {
  return Reply{{protocol::encode_error_frame(code, msg, fatal)}, fatal};
}

std::vector<FakeHost::Received> FakeHost::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<FrameType> FakeHost::received_types() const {
  std::lock_guard lock(mu_);
  std::vector<FrameType> out;
  for (const auto& r : received_) out.push_back(r.frame.type);
  return out;
}

int FakeHost::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int FakeHost::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool FakeHost::wait_for(const std::function<bool(const std::vector<Received>&)>& pred,
                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pred(received_); });
}

bool FakeHost::wait_closed(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ >= n; });
}

void FakeHost::accept_loop() {
  while (wait_readable(listener_.get(), wake_.read.get())) {
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    int index;
    {
      std::lock_guard lock(mu_);
      index = accepted_++;
    }
    changed_.notify_all();
    threads_.emplace_back(
        [this, index, c = std::move(conn)]() mutable { serve(index, std::move(c)); });
  }
}

FakeHost::Reply FakeHost::answer(const protocol::HostFrame& f) {
  std::unique_lock lock(mu_);
  if (silent_) return {};
  auto it = responders_.find(f.type);
  if (it != responders_.end()) {
    Responder r = it->second;
    lock.unlock();
    return r(f);
  }
  switch (f.type) {
    case FrameType::kHello:
      return Reply{{protocol::encode_record_frame(FrameType::kWelcome, welcome_)}, false};
    case FrameType::kPing:
      return Reply{{protocol::encode_counter_frame(FrameType::kPong, protocol::ping_n(f.payload))},
                   false};
    case FrameType::kBye:
      return Reply{{}, true};
    default:
      return {};
  }
}

void FakeHost::serve(int index, UniqueFd conn) {
  std::string greeting;
  {
    std::lock_guard lock(mu_);
    if (!silent_) greeting = greeting_;
  }
  bool open = true;
  // Once the client has gone, writes fail; what it sent before going is
  // still read and recorded.
  bool writable = greeting.empty() || send_all(conn.get(), greeting);
  std::string buf;
  char chunk[65536];
  while (open && wait_readable(conn.get(), wake_.read.get())) {
    ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      auto taken = protocol::take_frame(buf);
      if (!taken) {
        open = false;  // a stream that cannot be split any further
        break;
      }
      if (!*taken) break;
      protocol::HostFrame frame = std::move(**taken);
      {
        std::lock_guard lock(mu_);
        received_.push_back({index, frame});
      }
      changed_.notify_all();
      Reply reply = answer(frame);
      for (const auto& bytes : reply.frames) {
        if (writable && !send_all(conn.get(), bytes)) writable = false;
      }
      if (reply.close) {
        open = false;
        break;
      }
    }
  }
  conn.reset();
  {
    std::lock_guard lock(mu_);
    ++closed_;
  }
  changed_.notify_all();
}

}  // namespace quarlo::test
