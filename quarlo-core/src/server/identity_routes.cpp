#include "server/identity_routes.h"

#include <optional>
#include <utility>

#include "server/error_reply.h"
#include "lib/encoding.h"

namespace quarlo {
namespace {

constexpr std::string_view kUnsupportedVersionText = "unsupported whoami version";
constexpr std::string_view kBadNonceText = "nonce must be 16..512 chars";

// Absent or null: 1; the integers 1 and 2 as they are. A fraction (2.0),
// text ("2") or any other value: nothing.
std::optional<int> proof_version(const json::Json& body) {
  if (!body.is_object()) return 1;
  auto it = body.find("v");
  if (it == body.end() || it->is_null()) return 1;
  if (!it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v == 1 || v == 2) return static_cast<int>(v);
    return std::nullopt;
  }
  auto v = it->get<std::int64_t>();
  if (v == 1 || v == 2) return static_cast<int>(v);
  return std::nullopt;
}

const std::string* proof_nonce(const json::Json& body) {
  if (!body.is_object()) return nullptr;
  auto it = body.find("nonce");
  if (it == body.end() || !it->is_string()) return nullptr;
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() < kWhoamiNonceMin || text.size() > kWhoamiNonceMax) return nullptr;
  return &text;
}

MonotonicClock or_steady(MonotonicClock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

WhoamiRateTable::WhoamiRateTable(MonotonicClock clock) : clock_(or_steady(std::move(clock))) {}

bool WhoamiRateTable::admit(const PeerAddress& peer) {
  const MonoTime now = clock_();
  std::uint32_t count = 0;
  {
    std::lock_guard lock(mu_);
    // The whole table on every request: entries live 10 s, so it stays small.
    std::erase_if(windows_, [now](const auto& item) { return now - item.second.start >= kWindow; });
    auto [it, added] = windows_.try_emplace(peer.to_string(), Window{now, 0});
    Window& w = it->second;
    if (now - w.start < kWindow) {
      ++w.count;
    } else {
      w = Window{now, 1};
    }
    count = w.count;
  }
  return count <= kMaxAnswers;
}

std::size_t WhoamiRateTable::size() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

WhoamiRateTable& whoami_rate_table() {
  static WhoamiRateTable* table = new WhoamiRateTable();  // lives until the process ends
  return *table;
}

HttpResponse whoami_proof(WhoamiRateTable& rates, const HostKey& key, const PeerAddress& peer,
                          const json::Json& body) {
  if (!rates.admit(peer)) return slow_down_reply();
  auto version = proof_version(body);
  if (!version) return bad_request_reply(kUnsupportedVersionText);
  const std::string* nonce = proof_nonce(body);
  if (!nonce) return bad_request_reply(kBadNonceText);

  json::Json reply = json::Json::object();
  if (*version == 1) {
    auto sig = key.sign(*nonce);
    reply["sig"] = base64url_encode(sig.data(), sig.size());
  } else {
    auto sig = key.sign_prehashed(kWhoamiProofV2Context, *nonce);
    reply["sig"] = base64url_encode(sig.data(), sig.size());
    reply["v"] = 2;
  }
  return HttpResponse::json(200, reply);
}

HttpResponse health_check() { return HttpResponse::json(200, json::Json{{"ok", true}}); }

HttpResponse whoami_route(AppState&, Request& req) {
  const HostKey key = host_key();
  return whoami_proof(whoami_rate_table(), key, req.peer, req.json());
}

HttpResponse health_route(AppState&, Request&) { return health_check(); }

}  // namespace quarlo
