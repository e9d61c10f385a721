// The relay tunnel: this computer's one outgoing WebSocket to the cloud's
// relay hub. Phones away from home reach the daemon through it: the hub sends
// their requests as inner frames, the relay executor replays them against
// the daemon's own listener and its answers go back the same way. The tunnel
// only keeps the connection alive: it greets the hub, pings it, drops a
// silent hub, reacts to the hub's close codes and reconnects after a
// jittered, doubling back-off.
//
// What the daemon expects of the hub: frames come only from it, and it sets
// `cf-connecting-ip` and `x-forwarded-for` to the phone's address. The
// executor keeps those headers; they key the failure limiter and the /e2e
// admission only, never an access right.
//
// The task and its executors run on the loop given to spawn_relay_tunnel;
// Asio and Beast stay inside relay_tunnel.cpp. The process-wide counts the
// public-address routines read are in foundation/relay_tunnel.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/reach_channel.h"
#include "lib/result.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace quarlo {

class BlockingPool;

enum class RelayEnd {
  Stopped,      // the stop value read true, or no request could be built
  LinkRefused,  // the hub refused the link or told this computer to stop trying
};

struct RelayTunnelSettings {
  std::chrono::milliseconds connect_limit{20'000};  // resolve, TCP, TLS and upgrade
  std::chrono::milliseconds ping_interval{20'000};
  std::chrono::milliseconds silence_limit{60'000};
  std::chrono::milliseconds backoff_first{5'000};
  std::chrono::milliseconds backoff_floor{500};
  std::chrono::milliseconds backoff_cap{60'000};
  std::size_t control_queue = 8;
  std::size_t outgoing_queue = 64;
  std::chrono::milliseconds executor_http{30'000};
  // The hub could otherwise make the daemon allocate without limit; this
  // holds a 25 MiB upload in Base64 with its frame.
  std::size_t read_message_max = 48u << 20;
};

// What the tunnel reports to, and asks of, the rest of the daemon. Every
// member may be empty (then nothing is called and the default holds).
// Members marked "blocking" touch files or secrets: the tunnel calls them on
// the blocking pool and waits for them.
struct RelayHooks {
  // blocking: the hub accepted (true) or refused (false) the link at `url`.
  std::function<void(const std::string& url, bool accepted)> link_outcome;
  // blocking
  std::function<void()> clear_account_notices;
  // blocking: "relay_4400", "relay_4426"
  std::function<void(std::string_view via)> note_version_too_old;
  // blocking: "relay_4423"
  std::function<void(std::string_view via)> note_account_suspended;
  // blocking
  std::function<void()> note_relay_machine_mismatch;
  // blocking: an outage between two confirmed connections ended.
  std::function<void(std::chrono::milliseconds outage)> record_relay_reconnect;
  // The `X-Machine-Hash` value, nothing when it cannot be computed.
  std::function<std::optional<std::string>()> machine_hash;
  // Asked once per inner frame; empty means refuse.
  std::function<bool()> refuse_plaintext;
  // The preview proxy's port (0 while none runs), for the executor.
  std::function<std::uint16_t()> preview_port;
};

// The daemon's hooks.
RelayHooks default_relay_hooks();

// Draws the back-off delay, uniformly between `low` and `high` inclusive.
using BackoffDraw =
    std::function<std::chrono::nanoseconds(std::chrono::nanoseconds low, std::chrono::nanoseconds high)>;

struct RelayTunnelInputs {
  std::string url;    // the link's cloud base address
  std::string token;  // the tunnel token
  std::uint16_t port = 0;  // the daemon's listener
  std::shared_ptr<std::atomic<bool>> connected;  // true while a confirmed connection lasts
  RelayTunnelSettings settings;
  RelayHooks hooks;
  // Empty: a generator of the task's own, seeded once from getrandom.
  BackoffDraw draw;
  BlockingPool* pool = nullptr;  // runs the blocking hooks
};

class RelayTunnelHandle {
 public:
  struct State;
  explicit RelayTunnelHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool finished() const;
  // The task's result once finished; nothing while it runs or after a cancel.
  std::optional<RelayEnd> result() const;
  // Ends the task at its current wait; the counts are put right.
  void cancel();
  // Blocks until the task has finished (never on the task's loop).
  void wait() const;
  bool wait_for(std::chrono::milliseconds limit) const;
  // Calls `done` once the task has finished (at once when it has), on the
  // thread that finishes it.
  void on_finished(std::function<void()> done);

 private:
  std::shared_ptr<State> state_;
};

// Starts the task on `loop`. `tls` verifies the hub's certificate for
// "wss://" addresses; nothing means the system's trust store.
RelayTunnelHandle spawn_relay_tunnel(RelayTunnelInputs inputs, ReachReceiver stop,
                                     boost::asio::io_context& loop,
                                     std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

// The hub's address for a cloud base address: trailing "/" removed,
// "https://" becomes "wss://", "http://" becomes "ws://", anything else gets
// "wss://" in front; then "/api/relay/tunnel".
std::string relay_address(std::string_view url);

struct RelayEndpoint {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string target;
};
// The parts of a relay address; an error when it does not parse.
Result<RelayEndpoint> relay_endpoint(std::string_view address);

// "Bearer " plus the token as a header value: no byte below 32 but the tab,
// no byte 127.
bool bearer_header_valid(std::string_view token);

// Whole seconds with up to three decimals, no trailing zeros: "5s", "1.5s".
std::string compact_duration(std::chrono::nanoseconds d);

}  // namespace quarlo
