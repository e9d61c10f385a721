// Pairing codes: the one-time secrets a phone redeems to register as a
// device, and the QR payload that carries one. `pairing.json` in the data
// directory keeps only each code's hash with what the redeeming device will
// get; an entry stays 30 minutes past its use or expiry so a late phone is
// told why, then the next issue or registration prunes it.
//
// Every read-modify-write of the store happens under `pairing_lock`, so a
// code is redeemed once and no issued entry is lost to a concurrent write.
// The lock reaches this process only; the atomic rename keeps readers in
// other processes from ever seeing half a file.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

// A code is redeemable this long after it is issued.
inline constexpr std::uint64_t kPairingCodeTtlMs = 900000;
// Used and lapsed entries stay this long, then pruning removes them.
inline constexpr std::uint64_t kPairingGraceMs = 1800000;
inline constexpr std::size_t kPairingCodeBytes = 16;

// One issued code, as `pairing.json` holds it.
struct PairingEntry {
  std::string codeHash;  // sha256_hex of the code
  std::string label;     // "pair": the issuer gave no name
  std::uint64_t expiresAt = 0;  // Unix milliseconds
  std::optional<double> deviceTtlDays;
  std::optional<std::string> consumedAt;  // YYYY-MM-DDTHH:MM:SS.mmmZ
  std::optional<std::vector<std::string>> allowedRoots;

  static constexpr auto json_fields() {
    return std::tuple{json::field("codeHash", &PairingEntry::codeHash),
                      json::field("label", &PairingEntry::label),
                      json::field("expiresAt", &PairingEntry::expiresAt),
                      json::skip_empty("deviceTtlDays", &PairingEntry::deviceTtlDays),
                      json::skip_empty("consumedAt", &PairingEntry::consumedAt),
                      json::skip_empty("allowedRoots", &PairingEntry::allowedRoots)};
  }
  bool operator==(const PairingEntry&) const = default;
};

std::string pairing_path();
std::mutex& pairing_lock();

// The store; a missing, unreadable or damaged file reads as empty.
std::vector<PairingEntry> load_pairing_entries();
// Replaces the file (mode 0600, by rename) after making sure the data
// directory exists. A file there that does not read as a store is first
// copied aside with one log line; when that copy fails it is not replaced.
Status save_pairing_entries(const std::vector<PairingEntry>& entries);
// Removes the entries past their grace at `now_ms`, keeping the order of
// the rest; true when any went.
bool prune_pairing_entries(std::vector<PairingEntry>& entries, std::uint64_t now_ms);

// 16 random bytes, unpadded base64url: 22 characters. Only its hash is
// stored, with `label`, the device lifetime and the folders the device will
// be limited to (an empty list: none). Fails with the store's write error.
Result<std::string> issue_pairing_code(std::string_view label,
                                       std::optional<double> device_ttl_days,
                                       std::optional<std::vector<std::string>> allowed_roots);

// What a phone's code turned out to be. A redeemed code hands over what its
// entry carried for the device; a redemption whose `consumedAt` could not be
// written is no redemption (the file still holds the code as live, so the
// phone may simply try again).
struct PairingUnknown {};
struct PairingSpent {};
struct PairingExpired {};
struct PairingRedeemed {
  std::string label;
  std::optional<double> deviceTtlDays;
  std::optional<std::vector<std::string>> allowedRoots;
};
struct PairingNotSaved {
  std::string error;
};
using RedeemOutcome =
    std::variant<PairingUnknown, PairingSpent, PairingExpired, PairingRedeemed, PairingNotSaved>;

// Looks the code's hash up (every stored hash of the same length compared
// in constant time) after pruning at `now_ms`, and marks a live entry used
// at that time. Refusals write the store only when pruning removed
// something, and a failed write there changes nothing.
RedeemOutcome redeem_pairing_code(std::string_view code_hash, std::uint64_t now_ms);

// What the QR code carries: hid, hk (the host public key, unpadded
// base64url), pair (the code), url (where the phone reaches this daemon)
// and v (1).
json::Json pairing_qr_payload(std::string_view url, std::string_view code);

}  // namespace quarlo
