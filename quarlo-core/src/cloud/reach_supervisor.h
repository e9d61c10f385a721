// The remote-access supervisor: every pass works out what remote access
// should be (the remote target), starts, keeps or stops the relay tunnel,
// and publishes the outcome in `remote-status.json`. The reading side of
// that file and of the remote switch is foundation/reach.h.
//
// One pass is split in two: plan_pass decides (pure, tested as a table);
// the supervisor task resolves the target, carries the plan out, stores
// the report and waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/reach_channel.h"
#include "cloud/relay_tunnel.h"
#include "foundation/reach.h"
#include "lib/cloud_http.h"
#include "lib/result.h"

namespace boost::asio {
class io_context;
}

namespace quarlo {

class BlockingPool;
struct AppState;

struct TargetOff {
  std::string reason;  // "off", "not_linked", "link_invalid"
  bool operator==(const TargetOff&) const = default;
};
struct TargetRetry {
  bool operator==(const TargetRetry&) const = default;
};
// Run the relay tunnel for the cloud base address `url` with `token`;
// `hostname` is the tunnel's public host name. Equal texts, same tunnel.
struct TargetTunnel {
  std::string url;
  std::string token;
  std::string hostname;
  bool operator==(const TargetTunnel&) const = default;
};
using RemoteTarget = std::variant<TargetOff, TargetRetry, TargetTunnel>;

struct SupervisorOptions {
  std::chrono::milliseconds poll{2'000};
  std::chrono::milliseconds first_retry{2'000};
  std::chrono::milliseconds max_retry{60'000};
  std::chrono::milliseconds stop_grace{3'000};
};

// What a pass carries over to the next.
struct SupervisorState {
  std::optional<TargetTunnel> rejected;  // its relay ended with LinkRefused
  std::chrono::milliseconds retry_delay{2'000};
  std::optional<RemoteStatusReport> last_report;
};

// The running relay as a pass sees it.
struct RelayView {
  std::optional<TargetTunnel> tunnel;  // set while a relay runs
  bool finished = false;
  std::optional<RelayEnd> end;  // when finished (nothing after a cancel)
  bool connected = false;       // its connected flag
};

struct PassPlan {
  RemoteTarget target;            // after the rejected-tunnel rule
  bool drop_finished = false;     // take the finished relay out first
  bool stop_relay = false;        // stop the relay that runs
  std::optional<TargetTunnel> start;  // then start one for this tunnel
  std::chrono::milliseconds wait{};
  std::optional<RemoteStatusReport> store;  // the report, when it changed
  SupervisorState next;
};

PassPlan plan_pass(const SupervisorState& state, const RemoteTarget& resolved,
                   const RelayView& relay, const SupervisorOptions& options, std::uint32_t pid);

// "off" with its reason, "on" with the host name while the relay counts as
// connected, "retrying" otherwise. The host name is shown bare: a leading
// "https://" or "http://" and trailing "/" are dropped.
RemoteStatusReport build_remote_report(const RemoteTarget& target, bool connected,
                                       std::uint32_t pid);
// Compact: state, reason and hostname when present, pid.
std::string remote_report_json(const RemoteStatusReport& report);
// The state line on standard output, then the file through a temporary
// `remote-status.json.<pid>.tmp` (mode 0600) and a rename; failures silent.
void store_remote_report(const RemoteStatusReport& report);

// The tunnel claim's answer.
struct TunnelClaim {
  std::string hostname;
  std::string publicUrl;
  std::string token;
  std::optional<std::string> relayUrl;  // read, never used
};
// A 2xx body: `hostname`, `publicUrl`, `token` must be JSON strings (another
// type counts as missing); the error is the text the claim reports.
Result<TunnelClaim> read_tunnel_claim(std::string_view body);
// "Tunnel claim refused (<status> <reason phrase>): <body>", the body cut to
// 200 characters ("…" when cut), invalid UTF-8 replaced and every control
// character turned into a space, so the cloud's answer cannot forge or
// flood log lines.
std::string claim_refused_text(long status, std::string_view body);
// The standard reason phrase, "<unknown status code>" when there is none.
std::string_view http_reason_phrase(long status);

// A tunnel claim's answer carried through: a 2xx body read and its two
// secrets written, then the credentials loaded back (none: nothing, which
// means Retry without a message); any other status an error text. The
// relink and refusal records are written on the way.
Result<std::optional<TargetTunnel>> finish_tunnel_claim(const std::string& url,
                                                        const CloudReply& reply);

// Claims a relay tunnel for the linked computer now and stores it, as
// finish_tunnel_claim does; not linked or the request failing: an error
// text. Blocking.
Result<std::optional<TargetTunnel>> claim_tunnel();

// The remote target now: the switch, the link, the stored tunnel, else a
// claim. Blocking (files, secrets, the claim request).
RemoteTarget resolve_remote_target();

// A tunnel host name as shown: a leading "https://" or "http://" and
// trailing "/" dropped.
std::string bare_hostname(std::string_view host);

struct SupervisorInputs {
  SupervisorOptions options;
  // Blocking; run on `pool`. Empty: resolve_remote_target.
  std::function<RemoteTarget()> resolve;
  std::uint16_t port = 0;
  BlockingPool* pool = nullptr;
  // The relay inputs for a tunnel (tests shorten its settings); empty: the
  // daemon's, with default_relay_hooks.
  std::function<RelayTunnelInputs(const TargetTunnel&)> relay_inputs;
  // The preview proxy's port (0 while none runs), handed to every relay
  // whose hooks have no source of their own; empty: none.
  std::function<std::uint16_t()> preview_port;
  std::shared_ptr<boost::asio::ssl::context> tls;  // nothing: the system's trust store
  std::uint32_t pid = 0;                           // 0: this process
  // A tunnel the hub refused for good earlier in this process: it stays
  // off until the target changes.
  std::optional<TargetTunnel> rejected;
};

class SupervisorHandle {
 public:
  struct State;
  explicit SupervisorHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool finished() const;
  bool wait_for(std::chrono::milliseconds limit) const;
  // A pass now rather than at the end of the current wait; any thread.
  void nudge() const;
  // The tunnel the hub refused for good, as the last pass left it.
  std::optional<TargetTunnel> rejected() const;

 private:
  std::shared_ptr<State> state_;
};

// Runs passes on `loop` until the stop value reads true; its last act is an
// "off" report.
SupervisorHandle remote_access_supervisor(SupervisorInputs inputs, ReachReceiver stop,
                                          boost::asio::io_context& loop);

// The daemon's remote access: a loop on a thread of its own ("reach-loop")
// running the supervisor for the life of the process, polling every `poll`,
// for the local listener on `port`. It stops when `stop` reads true; the
// daemon keeps the sender and exits around it.
void start_remote_access(AppState& state, ReachReceiver stop, std::chrono::milliseconds poll,
                         std::uint16_t port);

}  // namespace quarlo
