// The two routes anyone who reaches the daemon may call, also as relayed
// plaintext: POST /whoami proves that this daemon holds the computer's host
// key (a paired phone knows its public half from the pairing payload), and
// GET /health tells the command line and the desktop that a daemon answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/peer.h"
#include "foundation/host.h"
#include "lib/json_record.h"
#include "auth/ratelimit.h"
#include "server/router.h"

namespace quarlo {

class AppState;

// The context of the version-2 proof; phones verify with the same bytes.
// Fixed for good: changing it breaks every paired phone.
inline constexpr std::string_view kWhoamiProofV2Context = "quarlo-whoami-proof-v2";
static_assert(kWhoamiProofV2Context.size() == 22);

// A nonce must be this long, counted in bytes of its UTF-8 text.
inline constexpr std::size_t kWhoamiNonceMin = 16;
inline constexpr std::size_t kWhoamiNonceMax = 512;

// Proofs answered per client address: at most kMaxAnswers in a window of
// kWindow, counted before the body is looked at, so refused proofs count
// too. Requests relayed through our own listener all share the loopback
// entry.
class WhoamiRateTable {
 public:
  static constexpr std::uint32_t kMaxAnswers = 30;
  static constexpr std::chrono::seconds kWindow{10};

  explicit WhoamiRateTable(MonotonicClock clock = {});
  // Counts one request from the address; false when it is over the limit.
  bool admit(const PeerAddress& peer);
  // Addresses held now (expired ones go at the next request).
  std::size_t size() const;

 private:
  struct Window {
    MonoTime start;
    std::uint32_t count = 0;
  };
  MonotonicClock clock_;
  mutable std::mutex mu_;
  // Keyed by the address text: IPv4 and IPv6 (mapped ones too) stay apart.
  std::unordered_map<std::string, Window> windows_;
};

// The process-wide table.
WhoamiRateTable& whoami_rate_table();

// POST /whoami over a body the JSON reader has accepted: 429 "slow down",
// 400 for a bad version or nonce, else 200 {"sig"} (version 1, plain
// Ed25519 over the nonce) or {"sig", "v": 2} (Ed25519ph with the version-2
// context); `sig` is base64url without padding.
HttpResponse whoami_proof(WhoamiRateTable& rates, const HostKey& key, const PeerAddress& peer,
                          const json::Json& body);
// GET /health: 200 {"ok": true}, reading nothing.
HttpResponse health_check();

HttpResponse whoami_route(AppState& state, Request& req);
HttpResponse health_route(AppState& state, Request& req);

}  // namespace quarlo
