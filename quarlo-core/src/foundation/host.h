// This computer's identity: the host id that phones and the cloud tell it
// apart by, the Ed25519 host key whose public half phones receive when they
// pair, and the label people see. The id and the key are made on first use,
// kept in the data directory (mode 0600) and cached for the process; the
// label is worked out on every call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/aead.h"

namespace quarlo {

inline constexpr std::size_t kHostKeySeedLen = 32;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// An Ed25519 key pair (RFC 8032) from a 32-byte seed. The seed is wiped when
// the key goes away and is never logged or sent.
class HostKey {
 public:
  explicit HostKey(const SecretKey& seed);

  const Ed25519PublicKey& public_key() const { return public_key_; }
  // Plain Ed25519 over the message. Only the version-1 identity proof signs
  // this way: a phone checks it over a nonce of its choosing, so any other
  // plain signature by this key could be replayed as a proof.
  Ed25519Signature sign(std::string_view message) const;
  // Ed25519ph over SHA-512 of the message, bound to `context` (a fixed
  // label of at most 255 bytes).
  Ed25519Signature sign_prehashed(std::string_view context, std::string_view message) const;
  // Never to be written anywhere but `host-key`.
  const SecretKey& seed() const { return seed_; }

 private:
  SecretKey seed_;
  Ed25519PublicKey public_key_{};
};

// The caches of one process. Tests make their own to stand for a fresh
// process.
class HostIdentity {
 public:
  // `host-id`: a random UUID (version 4, lowercase) and a line feed; any
  // non-empty trimmed text found there is taken as it is.
  std::string id();
  // `host-key`: the 32 seed bytes; a longer file is read for its first 32,
  // a shorter one is replaced.
  HostKey key();

 private:
  std::mutex id_mu_;
  std::optional<std::string> id_;
  std::mutex key_mu_;
  std::optional<SecretKey> seed_;
};

HostIdentity& host_identity();

std::string host_id();
HostKey host_key();
// `hostname` answers at once; the bound only keeps a hung one from holding
// up a caller.
inline constexpr std::chrono::milliseconds kHostnameDeadline{5000};

// The output of `hostname` (found on the PATH) trimmed of white space, when
// it ends within the deadline and is UTF-8 and not blank; else "unknown-host".
std::string hostname_label(std::chrono::milliseconds deadline = kHostnameDeadline);

// QUARLO_HOST_LABEL (trimmed, when not blank), else `hostname_label`.
std::string host_label();

// A random version 4 UUID as lowercase 8-4-4-4-12 text.
std::string random_uuid_v4();

}  // namespace quarlo
