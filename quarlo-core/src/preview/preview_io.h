// The web preview's coroutines and sockets, for the preview's own .cpp
// files and tests only: this header shows Asio. Everything runs on the
// preview runtime (or, in tests, on a loop of their own); every socket
// opened here is close-on-exec from birth. Each connection's coroutine runs
// on a strand of its own, so a timer that closes one of its sockets never
// races the operation waiting on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "auth/peer.h"
#include "lib/result.h"
#include "preview/preview_response.h"
#include "preview/preview_runtime.h"
#include "preview/preview_upstream.h"

namespace quarlo {

class PreviewState;

namespace preview_net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
}  // namespace preview_net

// The runtime's first loop: the listener, the TLS bridges and whatever is
// not a client connection run there.
boost::asio::io_context& runtime_io(PreviewRuntime& runtime);
// The runtime's loops in turn, one for each new client connection.
boost::asio::io_context& runtime_io_in_turn(PreviewRuntime& runtime);
// Gives `job` to a loop other than the calling thread's own (the first, from
// a thread outside the runtime); a stopped loop never runs it.
void post_to_other_loop(PreviewRuntime& runtime, std::function<void()> job);

// Runs an action (closing a socket, as a rule) when a time limit passes,
// unless disarmed first. Arm, disarm and the action all run on the owning
// coroutine's strand, so the action never meets a socket that is gone: the
// coroutine disarms before its sockets go, and the timer holds only the
// deadline's own small state.
class Deadline {
 public:
  explicit Deadline(boost::asio::any_io_executor ex);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(std::chrono::steady_clock::duration after, std::function<void()> on_expiry);
  void disarm();
  // Whether the action ran since the last arm.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::steady_timer timer;
    std::function<void()> action;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

// ---- sockets ----

// A listening socket on the address and port (0: the system chooses);
// the system's error text otherwise.
Result<preview_net::tcp::acceptor> bind_cloexec_listener(const boost::asio::any_io_executor& ex,
                                                         const PeerAddress& address,
                                                         std::uint16_t port);
// The port a listener is bound to (0 when it cannot be read).
std::uint16_t local_port(const preview_net::tcp::acceptor& acceptor);

struct AcceptedConnection {
  preview_net::tcp::socket socket;
  std::optional<PeerAddress> peer;
};
// The next connection, made close-on-exec by the accept itself; its socket
// is on `ex`. An error that ends accepting for good comes back as such
// (interrupted and aborted handshakes are skipped).
boost::asio::awaitable<Result<AcceptedConnection, preview_net::error_code>> accept_cloexec(
    preview_net::tcp::acceptor& acceptor, boost::asio::any_io_executor ex);

// A TCP connection to the address and port (on this computer); with
// `room_to_hold`, a receive buffer that can take a held answer whole.
boost::asio::awaitable<Result<preview_net::tcp::socket, preview_net::error_code>> connect_cloexec(
    std::string address, std::uint16_t port, bool room_to_hold = false);

// A strand of its own on the loop that runs `ex` (a strand of a strand
// would serialise with its parent).
boost::asio::any_io_executor fresh_strand(const boost::asio::any_io_executor& ex);

// Copies bytes both ways until both directions ended: the end of one
// direction shuts down the sending side of the other; an error in either
// ends both.
boost::asio::awaitable<void> relay_both_ways(preview_net::tcp::socket& a,
                                             preview_net::tcp::socket& b);
// One direction of such a relay, in the calling task.
boost::asio::awaitable<void> pump_direction(preview_net::tcp::socket& from,
                                            preview_net::tcp::socket& to);
// One direction running as a task of its own on the caller's strand, while
// the caller does something else; wait() returns once it ended. The sockets
// must outlive it.
class Pump {
 public:
  static boost::asio::awaitable<std::shared_ptr<Pump>> start(preview_net::tcp::socket& from,
                                                             preview_net::tcp::socket& to);
  boost::asio::awaitable<void> wait();
  explicit Pump(boost::asio::any_io_executor ex) : done_signal_(std::move(ex)) {}

 private:
  boost::asio::steady_timer done_signal_;
  bool done_ = false;
};
// One read of what the socket holds, as async_read_some answers it. A
// non-blocking receive comes first: once a read came up short, Asio waits for
// the socket's next readiness edge, and a socket whose end was already read
// (by an earlier reader of the same stream) gives none, so a plain read
// there would wait for ever.
boost::asio::awaitable<std::pair<preview_net::error_code, std::size_t>> read_some(
    preview_net::tcp::socket& s, char* data, std::size_t size);
// Shuts both directions and closes; errors are of no interest.
void close_connection(preview_net::tcp::socket& s);
// Writes every byte; false when the write fails.
boost::asio::awaitable<bool> write_all_to(preview_net::tcp::socket& s, std::string_view bytes);
// Writes every byte of each, one after the other, in one gathered write.
boost::asio::awaitable<bool> write_all_to(preview_net::tcp::socket& s, std::string_view first,
                                          std::string_view second, std::string_view third = {});

// ---- the upstream ----

// 127.0.0.1 at the port, else ::1; when both fail, the first error.
// `room_to_hold` as for connect_cloexec.
boost::asio::awaitable<Result<preview_net::tcp::socket, preview_net::error_code>> connect_upstream(
    std::uint16_t port, bool room_to_hold = false);

// The TLS client settings every upstream handshake uses: TLS 1.2 and 1.3,
// ALPN "http/1.1", no client certificate, and the verifier LoopbackAnyCert:
// any certificate chain, name and validity is accepted (the upstream is on
// this computer), while the handshake still proves the server holds the
// private key of the certificate it shows. Built once.
boost::asio::ssl::context& upstream_tls_config();
// The server name sent in every upstream handshake.
inline constexpr const char* kUpstreamTlsServerName = "localhost";
// A probe's handshake must finish this long after its TCP connection stood.
inline constexpr std::chrono::milliseconds kTlsProbeHandshakeLimit{1500};

// Probes TLS on the upstream port and, when it answers, starts a bridge on
// 127.0.0.1 and records it; true when the bridge is ready.
boost::asio::awaitable<bool> enable_upstream_tls(
    PreviewState& state, std::uint16_t port,
    std::chrono::milliseconds handshake_limit = kTlsProbeHandshakeLimit);
// The accept loop of one bridge; the first accept error (or a close of the
// listener) ends it.
boost::asio::awaitable<void> run_tls_bridge(std::shared_ptr<preview_net::tcp::acceptor> listener,
                                            std::uint16_t port);
// One bridged connection: plain bytes from the client, TLS towards the
// upstream, until both directions ended.
boost::asio::awaitable<void> bridge_tls_connection(preview_net::tcp::socket client,
                                                   std::uint16_t port);

// ---- answers ----

// Holds the body of an answer (see take_held_body), reading the upstream
// into the room held (a known length's room at once, else growing from
// 8,192 bytes) while at most kMaxHeldBody bytes are held.
boost::asio::awaitable<ResponseBody> read_response_body(std::string head, std::string received,
                                                        preview_net::tcp::socket& upstream);
// Passes the body on as its framing says (16,384-byte reads); the surplus
// after the answer's end is not written.
boost::asio::awaitable<ForwardOutcome> forward_response_body(preview_net::tcp::socket& client,
                                                             preview_net::tcp::socket& upstream,
                                                             std::string received,
                                                             BodyFraming framing);

}  // namespace quarlo
