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
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/relay_tunnel.h"
#include "foundation/reach.h"
#include "lib/result.h"

namespace quarlo {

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
// connected, "retrying" otherwise.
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

}  // namespace quarlo
