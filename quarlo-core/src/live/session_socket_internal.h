// What the files of the session socket share (session_socket.cpp: the
// upgrade; session_socket_loop.cpp: the connection, its loop and its sends;
// session_socket_handlers.cpp: sign-in, device, list and mirror messages;
// session_socket_attach.cpp: attaching to a session, typing, resizing and
// its output). Not for use outside them: it shows Beast and Asio.
//
// The coroutines of these files keep values that need destruction out of
// co_await expressions (named locals instead): GCC 12 destroys some such
// temporaries twice.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/device_store.h"
#include "capture/mirror_stream.h"
#include "lib/blocking_pool.h"
#include "live/hub.h"
#include "live/session_socket.h"
#include "live/session_socket_messages.h"
#include "server/app_state.h"
#include "server/websocket_connection.h"

namespace quarlo::socket_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

inline constexpr auto kPingPeriod = std::chrono::milliseconds(kSocketPingPeriodMs);
inline constexpr auto kCloseWait = std::chrono::milliseconds(kSocketCloseWaitMs);

inline constexpr std::string_view kDeviceRevoked = "device revoked";
inline constexpr std::string_view kNotPermitted = "session: not permitted";
inline constexpr std::string_view kScope = "scope";

// The pin of a session admits the device: read afresh, or from the cache.
bool pin_admits(const AppState& state, const std::string& session,
                const std::optional<std::string>& device, bool cached);

// The attached session still admits the connection: its cached pin and the
// device's allowed sessions. Blocking (the pin may be asked of the host).
bool still_admitted(const AppState& state, const std::string& session,
                    const std::optional<std::string>& device,
                    const std::optional<std::vector<std::string>>& allowed);

// Everything one connection owns; shared between the loop and its reader.
struct Conn {
  explicit Conn(WebSocketConnection& c)
      : ws(std::move(c.ws)),
        open_count(std::move(c.open_count)),
        wake(ws.get_executor()),
        consumed(ws.get_executor()),
        send_watch(ws.get_executor()) {}

  WebSocketStream ws;
  std::shared_ptr<void> open_count;
  asio::steady_timer wake;      // cancelled whenever a source may be ready
  asio::steady_timer consumed;  // cancelled when the loop took the frame
  // When the send under way began, and when the runs of output already
  // handed to the kernel were written, by the stream position of their first
  // byte, until the client acknowledges them (at most one run per
  // kWrittenStep). Output of either kind that has waited longer than the
  // liveness window marks the connection overdue, however much the kernel
  // took and whatever pings the client sends or answers: it then ends with
  // the backlog close as soon as no send is under way.
  struct WrittenRun {
    std::uint64_t position = 0;
    Clock::time_point at;
  };
  std::optional<Clock::time_point> sending_since;
  std::deque<WrittenRun> written;
  bool send_overdue = false;
  asio::steady_timer send_watch;
  // The session output this connection receives, dropped when overdue.
  HubPtr viewing_hub;
  std::uint64_t viewer = 0;

  // The reader's latest frame, until the loop takes it.
  enum class FrameKind { kText, kEnd };
  std::optional<std::pair<FrameKind, std::string>> frame;
  bool alive = true;
  bool ending = false;

  // From any thread.
  static void wake_from_anywhere(const std::weak_ptr<Conn>& weak);
};

// A pending batch of one broadcast receiver: values are handled one per
// pass of the wait.
template <class T>
struct Pending {
  std::unique_ptr<typename Broadcast<T>::Receiver> rx;
  std::deque<std::optional<T>> values;  // nothing: the receiver lagged

  bool ready() {
    if (values.empty()) {
      auto batch = rx->drain();
      if (batch.missed) values.emplace_back(std::nullopt);
      for (auto& v : batch.values) values.emplace_back(std::move(v));
    }
    return !values.empty();
  }
  std::optional<T> take() {
    auto v = std::move(values.front());
    values.pop_front();
    return v;
  }
};

struct Attachment {
  HubPtr hub;
  std::uint64_t viewer = 0;
  std::unique_ptr<ViewerQueue::Receiver> rx;
};

// The file work of typed input (statistics, answers to pushes, the audit),
// done on the blocking pool just after the input is written: one job at a
// time per connection, which also takes what is typed meanwhile.
class InputBookkeeping {
 public:
  struct Entry {
    std::string actor, role, session;
    bool typed = false;  // not a terminal reply
    std::uint64_t bytes = 0;
    std::string at;
  };
  // Queues an entry; true when no run is under way and the caller is to
  // start one (with run_on).
  bool add(Entry e);
  static void run_on(BlockingPool& pool, std::shared_ptr<InputBookkeeping> self);
  // Blocking: waits for a run in progress, then does what is still queued.
  void drain();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  bool due_ = false;      // a run is submitted or under way
  bool running_ = false;  // a batch is being worked through
  std::vector<Entry> queued_;
};

class SessionSocket {
 public:
  SessionSocket(std::shared_ptr<Conn> c, std::shared_ptr<AppState> state, bool pre_authenticated,
                std::optional<std::string> device);

  asio::awaitable<void> run();

 private:
  enum Source { kClient, kDevices, kSessions, kAttention, kShutdown, kTick, kMirror, kViewer };
  static constexpr int kSourceCount = 8;

  bool ready(int source);
  // Each handler says whether the loop goes on.
  asio::awaitable<bool> handle(int source);
  asio::awaitable<bool> on_text(const std::string& text);
  asio::awaitable<bool> on_auth(const ClientAuth& m);
  asio::awaitable<bool> on_attach(const ClientAttach& m);
  asio::awaitable<bool> on_stdin(const ClientStdin& m);
  // Typed input's first step, on the event loop: nothing to write, refused,
  // `written` bytes of it written (the rest follows on the pool), all of it
  // to be written on the pool (another viewer is writing), or the whole step
  // for the pool (an answer or a size step is not in memory).
  struct QuickInput {
    enum Kind { kDone, kRefused, kWritten, kWriteOnPool, kAskPool } kind;
    std::size_t written = 0;
  };
  QuickInput stdin_from_memory(const HubPtr& hub, std::uint64_t viewer, bool reply,
                               std::string_view data);
  asio::awaitable<bool> on_resize(const ClientResize& m);
  asio::awaitable<bool> on_mirror_subscribe(const ClientMirrorSubscribe& m);
  asio::awaitable<bool> on_mirror_frame();
  bool may_capture() const {
    return permissions_.role == Role::kFull && permissions_.canCapture;
  }
  asio::awaitable<bool> on_viewer_message();
  asio::awaitable<bool> on_device_change(const std::optional<std::string>& id);
  asio::awaitable<bool> on_session_event(const SessionMetaEvent& e);
  asio::awaitable<bool> on_attention(const std::string& id);
  asio::awaitable<bool> still_admitted_or_detach();
  asio::awaitable<void> detach();
  asio::awaitable<void> finish();

  asio::awaitable<bool> send(const ServerMessage& m);
  // A frame of the connection's own (a message, a ping), watched by
  // watch_sends; false when the loop must end.
  template <class WriteOp>
  asio::awaitable<bool> write_within_window(WriteOp op);
  // The end of a client that stopped reading: 1013 "output backlog".
  asio::awaitable<void> close_for_backlog();
  // Views only: these are awaited inside one expression.
  asio::awaitable<bool> send_error(std::optional<std::string_view> code, std::string_view message);
  asio::awaitable<void> close_with(websocket::close_reason reason);

  // Device checks: the record still admits the connection (full: with the
  // key bound at `auth`). On a pass the permissions are refreshed unless
  // `refresh` is false; `record_permissions` receives the record's.
  bool device_check(bool full, bool refresh = true,
                    DevicePermissions* record_permissions = nullptr);
  void adopt_device(const std::string& id);
  // The device replaced its key: only the holder of the bound key can do
  // that, so the connection follows it to the new one.
  void follow_rotated_key();
  bool may_type() const { return permissions_.role != Role::kView; }

  std::shared_ptr<Conn> c_;
  std::shared_ptr<AppState> state_;
  std::string nonce_;
  bool authenticated_;
  std::optional<std::string> device_id_;
  DevicePermissions permissions_;
  std::optional<std::string> bound_key_;
  std::string audit_actor_ = "token";
  std::string role_label_ = "full";
  const std::uint64_t number_;
  std::optional<Attachment> attachment_;
  // When this connection's input was last counted in the statistics, and of
  // which session (the statistics count one input a minute).
  std::string stats_session_;
  Clock::time_point stats_noted_at_{};
  std::shared_ptr<InputBookkeeping> input_books_ = std::make_shared<InputBookkeeping>();
  bool stopping_ = false;
  std::uint64_t stop_callback_ = 0;
  Clock::time_point next_tick_;
  Pending<std::string> devices_;
  Pending<SessionMetaEvent> sessions_;
  Pending<std::string> attention_;
  // At most one mirror subscription, and the frames taken from it not yet
  // sent (nothing: frames were skipped because this socket fell behind).
  std::unique_ptr<MirrorSubscription> mirror_;
  std::deque<std::optional<MirrorFramePtr>> mirror_frames_;
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace quarlo::socket_detail
