// Client connections of a session host: who may connect, the Hello, the
// registration with its first frames, the frame loop and the teardown.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "foundation/home.h"
#include "lib/files.h"
#include "platform/peer_cred.h"
#include "platform/proc_info.h"
#include "session_host/dispatch.h"
#include "session_host/host.h"
#include "session_host/size_control.h"
#include "lib/version.h"

namespace quarlo::session_host {
namespace {

using protocol::FrameType;

constexpr std::chrono::milliseconds kAcceptPause{50};
// How long a new connection's first bytes are awaited on the accept thread
// before the connection gets a thread of its own: a question comes whole
// right behind the connect.
constexpr std::chrono::milliseconds kQuestionWait{2};
// A connection its class has no place for is closed unless it is a
// question: it gets this much longer to show it is one, as a busy asker
// may write well after its connect.
constexpr std::chrono::milliseconds kLateQuestionWait{500};
// A question's Hello and Bye fit in this; more is never one.
constexpr std::size_t kQuestionBytesMax = 512;
// A Welcome larger than this is never written from the accept thread.
constexpr std::size_t kQuestionAnswerMax = 65536;

// Our own program file, canonicalised; nothing when it cannot be told.
std::optional<std::string> own_program_path() {
  auto p = pid_executable_path(::getpid());
  if (!p) return std::nullopt;
  if (auto c = canonical_path(*p)) return c;
  return p;
}

// Whether the peer runs the same program file as we do (the daemon, attach
// clients and watch tools do): those get a connection budget of their own.
bool runs_same_program(int fd, const std::optional<std::string>& own) {
  if (!own) return false;
  auto pid = peer_pid(fd);
  if (!pid || *pid <= 0) return false;
  auto exe = pid_executable_path(*pid);
  if (!exe) return false;
  auto canon = canonical_path(*exe);
  return (canon ? *canon : *exe) == *own;
}

std::atomic<std::uint32_t>& class_counter(HostState& s, bool same_program) {
  return same_program ? s.same_program_connections : s.other_connections;
}

// Lowers the class counter when a connection ends, however it ends.
struct ConnectionSlot {
  HostState& state;
  bool same_program;
  ~ConnectionSlot() { class_counter(state, same_program).fetch_sub(1); }
};

std::uint32_t be32(const std::string& b) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}

// Reads what the client sent so far into `buf`, waiting at most
// `wait` for the first bytes.
void read_waiting(int fd, std::string& buf, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return;
  char chunk[kQuestionBytesMax];
  while (buf.size() < sizeof chunk) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk - buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Whether `bytes` are exactly a Hello the host would admit, asking for no
// snapshot, and a Bye: a client that can receive nothing but the Welcome.
bool is_question(std::string bytes) {
  auto hello_frame = protocol::take_frame(bytes);
  if (!hello_frame || !*hello_frame || (*hello_frame)->type != FrameType::kHello) return false;
  auto bye = protocol::take_frame(bytes);
  if (!bye || !*bye || (*bye)->type != FrameType::kBye || !bytes.empty()) return false;
  auto hello = json::decode<protocol::Hello>((*hello_frame)->payload);
  return hello && hello->proto.major == protocol::kProtoVersion.major && !hello->snapshot &&
         (!hello->size || protocol::is_applicable_size(*hello->size));
}

// Whether `bytes` are a question, remembering the last one: an asker sends
// the same bytes every time, and the same bytes are the same verdict.
bool is_question(const std::string& bytes, std::string& last_question) {
  if (!last_question.empty() && bytes == last_question) return true;
  if (!is_question(bytes)) return false;
  last_question = bytes;
  return true;
}

// Answers a question with the Welcome from the accept thread: no thread, no
// registration, nothing else said. False when `buf` holds no question.
bool answer_question(HostState& state, int fd, std::string& buf, std::string& last_question,
                     std::chrono::milliseconds wait = kQuestionWait) {
  read_waiting(fd, buf, wait);
  if (!is_question(buf, last_question)) return false;
  std::string welcome;
  {
    auto lk = state.lock_inner();
    welcome = build_welcome(state);
  }
  if (welcome.size() > kQuestionAnswerMax) return false;
  // A fresh socket's buffer takes it whole; should it not, the rest goes
  // out within a bounded wait.
  ssize_t n;
  do {
    n = ::send(fd, welcome.data(), welcome.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
  const auto sent = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  if (sent < welcome.size()) {
    timeval limit{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    (void)send_all(fd, std::string_view(welcome).substr(sent));
  }
  return true;
}

void teardown(HostState& state, const ClientPtr& client) {
  {
    auto lk = state.lock_inner();
    auto& in = state.in;
    remove_client(in.clients, *client);
    if (in.size_mode.pinned && in.size_mode.pinner == client->id) in.size_mode = SizeMode{};
    if (!in.size_mode.pinned && !in.child.ended) reelect_size_driver(state, 0);
  }
  client->closing = true;
  client->channel.send(WriterMsg{});
  client->channel.wait_closed();
  client->shutdown_socket();
}

}  // namespace

bool WriterChannel::send(WriterMsg msg) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(msg));
  }
  cv_.notify_all();
  return true;
}

WriterChannel::Direct WriterChannel::write_now_if_idle(int fd,
                                                      const std::shared_ptr<const std::string>& frame,
                                                      std::atomic<std::uint64_t>& rest_counter) {
  if (frame->size() > kDirectWriteMax) return Direct::kNotWritten;
  // Under the channel's lock: the writer cannot take a message meanwhile,
  // and a frame queued by another thread waits behind this one.
  std::lock_guard lk(mu_);
  if (closed_ || !writer_waiting_ || !queue_.empty()) return Direct::kNotWritten;
  ssize_t n;
  do {
    n = ::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // No room or a broken connection: the writer finds out in its own time.
  if (n <= 0) return Direct::kNotWritten;
  if (static_cast<std::size_t>(n) == frame->size()) return Direct::kWritten;
  auto rest = std::make_shared<const std::string>(frame->substr(static_cast<std::size_t>(n)));
  // Counted before the writer can take it (and count it off).
  rest_counter.fetch_add(rest->size());
  queue_.push_back(WriterMsg{WriterMsg::Kind::kFrame, std::move(rest), false});
  cv_.notify_all();
  return Direct::kRestQueued;
}

std::optional<WriterMsg> WriterChannel::recv() {
  std::unique_lock lk(mu_);
  writer_waiting_ = true;
  cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
  writer_waiting_ = false;
  if (queue_.empty()) return std::nullopt;
  WriterMsg m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<WriterMsg> WriterChannel::try_recv() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return std::nullopt;
  WriterMsg m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void WriterChannel::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

void WriterChannel::wait_closed() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

HostClient::HostClient(std::uint64_t id_, const protocol::Hello& hello, UniqueFd kept)
    : id(id_),
      role(hello.role),
      kind(hello.kind),
      pid(hello.pid),
      proto(hello.proto),
      snapshot(hello.snapshot),
      clipboard(hello.clipboard),
      kept_fd(std::move(kept)) {
  if (hello.role != ClientRole::kWatcher) size = hello.size;
}

void HostClient::shutdown_socket() const { ::shutdown(kept_fd.get(), SHUT_RDWR); }

SharedFrame share_frame(std::string frame) {
  return std::make_shared<const std::string>(std::move(frame));
}

void queue_frame(HostClient& client, SharedFrame frame) {
  const std::uint64_t len = frame->size();
  std::uint64_t cur = client.queued_control.load();
  for (;;) {
    if (cur + len > kMaxQueuedControl) {
      // A client that reads nothing must not grow the host: cut it off; its
      // reader then sees the end of the stream and tears it down.
      client.shutdown_socket();
      return;
    }
    if (client.queued_control.compare_exchange_weak(cur, cur + len)) break;
  }
  if (!client.channel.send(WriterMsg{WriterMsg::Kind::kFrame, std::move(frame), false}))
    client.queued_control.fetch_sub(len);
}

void queue_frame(HostClient& client, std::string frame) {
  queue_frame(client, share_frame(std::move(frame)));
}

void set_client_cursor(HostClient& client, std::uint64_t position, std::uint64_t epoch) {
  std::lock_guard lk(client.cursor_mu);
  client.position = position;
  client.epoch = epoch;
}

std::string exit_frame(const ChildStatus& status) {
  return protocol::encode_record_frame(FrameType::kExit,
                                       protocol::Exit{status.code, status.signal});
}

std::string build_welcome(const HostState& state) {
  const auto& in = state.in;
  protocol::Welcome w;
  w.proto = protocol::kProtoVersion;
  w.host_version = kVersion;
  w.id = state.id;
  w.child_pid = state.child_pid;
  w.size = in.size;
  w.size_mode = std::string(in.size_mode.pinned ? protocol::kSizeModePinned
                                                : protocol::kSizeModeAuto);
  w.meta = in.meta;
  if (in.child.ended)
    w.meta["exited"] = json::to_sorted(json::to_json(protocol::Exit{in.child.code, in.child.signal}));
  w.created_at = state.created_at;
  return protocol::encode_record_frame(FrameType::kWelcome, w);
}

SharedFrame full_snapshot_frame(const HostState& state) {
  return encode_snapshot_frame(state,
                               state.in.emu->render_snapshot(emu::Emulator::kAllHistory, false));
}

void remove_client(std::vector<ClientPtr>& clients, const HostClient& client) {
  std::erase_if(clients, [&](const ClientPtr& c) { return c->id == client.id; });
}

void send_error_direct(int fd, std::string_view code, std::string_view msg) {
  (void)send_all(fd, protocol::encode_error_frame(code, msg, true));
}

Result<protocol::HostFrame, std::string> read_frame_deadline(int fd, std::string& buf,
                                                             std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (buf.size() >= protocol::kFrameHeaderLen) {
      std::uint32_t len = be32(buf);
      if (len == 0) return fail("bad_frame");
      if (len > protocol::kMaxFrameLen) return fail("too_large");
      if (buf.size() >= protocol::kFrameHeaderLen + len) {
        protocol::HostFrame f;
        f.type = static_cast<FrameType>(static_cast<std::uint8_t>(buf[4]));
        f.payload = buf.substr(5, len - 1);
        buf.erase(0, protocol::kFrameHeaderLen + len);
        return f;
      }
    }
    auto now = Clock::now();
    if (now >= deadline) return fail("deadline");
    // Waited for in poll, not in a blocking recv: a blocking reader is also
    // woken each time the peer reads what the host wrote (the socket's
    // write-space wake-up), which costs every echo a needless switch.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("io: " + errno_text(errno));
    }
    if (r == 0) continue;  // the deadline check above ends it
    char chunk[kClientReadChunk];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail("io: " + errno_text(errno));
    }
    if (n == 0) return fail("eof");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

void host_accept_loop(StatePtr state, UniqueFd listener) {
  const uid_t own_uid = ::getuid();
  const auto own_path = own_program_path();
  std::string last_question;  // this thread's alone
  for (;;) {
    int raw = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (raw < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    UniqueFd sock(raw);
    // Only our own user may drive the session; anyone else is closed
    // without a word.
    auto peer = getpeereid(sock.get());
    if (!peer || peer->uid != own_uid) continue;

    // A question holds no thread and is over once answered: it takes no
    // place of its class, so its program need not be told.
    std::string first_bytes;
    if (answer_question(*state, sock.get(), first_bytes, last_question)) continue;

    const bool same = runs_same_program(sock.get(), own_path);
    auto& counter = class_counter(*state, same);
    if (counter.fetch_add(1) >= kMaxConnectionsPerClass) {
      counter.fetch_sub(1);
      if (first_bytes.size() < kQuestionBytesMax)
        (void)answer_question(*state, sock.get(), first_bytes, last_question,
                              kLateQuestionWait);
      continue;
    }
    auto sock_ptr = std::make_shared<UniqueFd>(std::move(sock));
    auto bytes_ptr = std::make_shared<std::string>(std::move(first_bytes));
    try {
      std::thread([state, sock_ptr, bytes_ptr, same] {
        serve_host_client(state, std::move(*sock_ptr), same, std::move(*bytes_ptr));
      }).detach();
    } catch (const std::system_error&) {
      counter.fetch_sub(1);
    }
  }
}

void serve_host_client(StatePtr state, UniqueFd sock, bool same_program, std::string buf) {
  ConnectionSlot slot{*state, same_program};
  const int fd = sock.get();

  auto first = read_frame_deadline(fd, buf, kHelloDeadline);
  if (!first) {
    if (first.error() == "too_large") send_error_direct(fd, protocol::error_code::kTooLarge, "");
    return;
  }
  if (first->type != FrameType::kHello) {
    send_error_direct(fd, protocol::error_code::kHelloRequired,
                      protocol::error_text::kSayHelloFirst);
    return;
  }
  auto hello = json::decode<protocol::Hello>(first->payload);
  if (!hello) {
    send_error_direct(fd, protocol::error_code::kBadFrame, hello.error());
    return;
  }
  if (hello->proto.major != protocol::kProtoVersion.major) {
    send_error_direct(fd, protocol::error_code::kBadVersion,
                      protocol::proto_version_text(protocol::kProtoVersion));
    return;
  }
  if (hello->size && !protocol::is_applicable_size(*hello->size)) {
    send_error_direct(fd, protocol::error_code::kInvalidSize, "");
    return;
  }

  UniqueFd writer_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  UniqueFd kept_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!writer_fd || !kept_fd) return;

  auto client = std::make_shared<HostClient>(state->next_client_id.fetch_add(1), *hello,
                                             std::move(kept_fd));
  try {
    auto wfd = std::make_shared<UniqueFd>(std::move(writer_fd));
    std::thread([state, client, wfd] {
      run_client_writer(state, client, std::move(*wfd));
    }).detach();
  } catch (const std::system_error&) {
    return;
  }

  {
    auto lk = state->lock_inner();
    auto& in = state->in;
    queue_frame(*client, build_welcome(*state));
    set_client_cursor(*client, in.emu->history_position(), in.emu->history_epoch());
    if (client->snapshot) {
      // Straight to the writer: the first snapshot may be large and is not
      // held against the control-frame bound.
      auto snap = full_snapshot_frame(*state);
      client->queued_output.fetch_add(snap->size());
      if (!client->channel.send(WriterMsg{WriterMsg::Kind::kFrame, snap, true}))
        client->queued_output.fetch_sub(snap->size());
    }
    if (in.child.ended) queue_frame(*client, exit_frame(in.child));
    in.clients.push_back(client);
    if (!in.size_mode.pinned && !in.child.ended) {
      std::optional<Size> sz;
      {
        std::lock_guard slk(client->size_mu);
        sz = client->size;
      }
      if (sz) {
        // Arriving with a size counts as activity, like typing.
        client->last_input_at = unix_ms_now();
        if (may_drive_size(*client, in.clients)) apply_host_size(*state, *sz, client->kind);
      }
    }
  }

  for (;;) {
    auto frame = read_frame_deadline(fd, buf, kFrameDeadline);
    if (!frame) {
      const auto& e = frame.error();
      if (e == "too_large" || e == "bad_frame") queue_frame(*client, protocol::encode_error_frame(e, "", true));
      break;
    }
    if (dispatch_client_frame(state, client, *frame) == DispatchResult::kStop) break;
  }

  teardown(*state, client);
}

}  // namespace quarlo::session_host
