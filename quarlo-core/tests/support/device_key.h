// A device's Ed25519 key pair made by libsodium from a fixed seed, signing
// the way a paired phone does: an independent signer for the daemon's
// verifier.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/device_store.h"
#include "lib/encoding.h"

namespace quarlo::test {

struct DeviceKey {
  Bytes pk = Bytes(crypto_sign_PUBLICKEYBYTES);
  Bytes sk = Bytes(crypto_sign_SECRETKEYBYTES);

  explicit DeviceKey(std::uint8_t seed_byte);
  // The public key as a device record holds it: padded standard Base64.
  std::string public_text() const { return base64_encode(pk); }
  Bytes sign_raw(std::string_view message) const;
  std::string sign(std::string_view message) const { return base64_encode(sign_raw(message)); }

  // The four headers of a request signed by this key as `device_id`.
  std::vector<std::pair<std::string, std::string>> signed_headers(
      const std::string& device_id, std::string_view method, std::string_view path,
      const std::string& timestamp, const std::string& nonce) const;
};

// A device record that signs with DeviceKey(seed): role full, every flag,
// no lists.
DeviceRecord signing_device(std::string id, std::uint8_t seed, std::string label = "device",
                            std::string created_at = "2024-01-01T00:00:00Z");

// A unique nonce for each call in this process.
std::string next_nonce();
// Unix milliseconds now, as a device writes x-timestamp.
std::string now_ms_text();

}  // namespace quarlo::test
