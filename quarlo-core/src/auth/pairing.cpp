#include "auth/pairing.h"

#include <limits>

#include "foundation/home.h"
#include "foundation/host.h"
#include "lib/digest.h"
#include "lib/encoding.h"
#include "lib/files.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

constexpr int kPayloadVersion = 1;

// The entries of a file's text, or why it is not a store.
Result<std::vector<PairingEntry>> parse_store(const std::string& text) {
  if (!is_valid_utf8(text)) return fail("not UTF-8");
  return json::decode<std::vector<PairingEntry>>(text);
}

// Why a file's bytes are no store, or nothing.
std::optional<std::string> why_damaged(const std::string& bytes) {
  auto parsed = parse_store(bytes);
  if (parsed) return std::nullopt;
  return parsed.error();
}

}  // namespace

std::string pairing_path() { return data_file("pairing.json"); }

std::mutex& pairing_lock() {
  static std::mutex* mu = new std::mutex();  // lives until the process ends
  return *mu;
}

std::vector<PairingEntry> load_pairing_entries() {
  auto content = read_file(pairing_path());
  if (!content || !*content) return {};
  auto entries = parse_store(**content);
  if (!entries) return {};
  return std::move(entries).value();
}

Status save_pairing_entries(const std::vector<PairingEntry>& entries) {
  if (auto dir = ensure_data_dir(); !dir) return dir;
  // Whatever the user had there is kept before it is replaced.
  return replace_store_file(pairing_path(), "pairing", json::dump_pretty(json::to_json(entries)),
                            0600, why_damaged);
}

bool prune_pairing_entries(std::vector<PairingEntry>& entries, std::uint64_t now_ms) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const auto before = entries.size();
  std::erase_if(entries, [now_ms](const PairingEntry& e) {
    if (!e.consumedAt) {
      const std::uint64_t until =
          e.expiresAt > kMax - kPairingGraceMs ? kMax : e.expiresAt + kPairingGraceMs;
      return now_ms >= until;
    }
    auto used = parse_timestamp_ms(*e.consumedAt);
    if (!used) return true;
    const std::uint64_t age = now_ms > *used ? now_ms - *used : 0;
    return age >= kPairingGraceMs;
  });
  return entries.size() != before;
}

Result<std::string> issue_pairing_code(std::string_view label,
                                       std::optional<double> device_ttl_days,
                                       std::optional<std::vector<std::string>> allowed_roots) {
  std::string code = base64url_encode(random_bytes(kPairingCodeBytes));
  const std::uint64_t now = unix_ms_now();

  std::lock_guard lock(pairing_lock());
  auto entries = load_pairing_entries();
  (void)prune_pairing_entries(entries, now);
  if (allowed_roots && allowed_roots->empty()) allowed_roots.reset();
  entries.push_back(PairingEntry{sha256_hex(code), std::string(label), now + kPairingCodeTtlMs,
                                 device_ttl_days, std::nullopt, std::move(allowed_roots)});
  if (auto saved = save_pairing_entries(entries); !saved) return fail(saved.error());
  return code;
}

RedeemOutcome redeem_pairing_code(std::string_view code_hash, std::uint64_t now_ms) {
  std::lock_guard lock(pairing_lock());
  auto entries = load_pairing_entries();
  if (entries.empty()) return PairingUnknown{};
  const bool pruned = prune_pairing_entries(entries, now_ms);

  PairingEntry* found = nullptr;
  for (auto& e : entries) {
    if (e.codeHash.size() != code_hash.size()) continue;
    if (constant_time_equal(e.codeHash, code_hash)) {
      found = &e;
      break;
    }
  }
  auto refuse = [&](RedeemOutcome outcome) -> RedeemOutcome {
    // Only pruning to keep; a failed write loses nothing the phone needs.
    if (pruned) (void)save_pairing_entries(entries);
    return outcome;
  };
  if (!found) return refuse(PairingUnknown{});
  if (found->consumedAt) return refuse(PairingSpent{});
  if (found->expiresAt <= now_ms) return refuse(PairingExpired{});

  found->consumedAt = iso8601_ms_from_unix_ms(now_ms);
  PairingRedeemed redeemed{found->label, found->deviceTtlDays, found->allowedRoots};
  if (auto saved = save_pairing_entries(entries); !saved) return PairingNotSaved{saved.error()};
  return redeemed;
}

json::Json pairing_qr_payload(std::string_view url, std::string_view code) {
  const auto key = host_key().public_key();
  json::Json payload = json::Json::object();
  payload["hid"] = host_id();
  payload["hk"] = base64url_encode(key.data(), key.size());
  payload["pair"] = std::string(code);
  payload["url"] = std::string(url);
  payload["v"] = kPayloadVersion;
  return payload;
}

}  // namespace quarlo
