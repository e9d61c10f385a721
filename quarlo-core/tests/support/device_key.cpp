#include "support/device_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "auth/credentials.h"

namespace quarlo::test {

DeviceKey::DeviceKey(std::uint8_t seed_byte) {
  EXPECT_GE(::sodium_init(), 0);
  Bytes seed(crypto_sign_SEEDBYTES, seed_byte);
  ::crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
}

DeviceRecord signing_device(std::string id, std::uint8_t seed, std::string label,
                            std::string created_at) {
  DeviceRecord r;
  r.id = std::move(id);
  r.label = std::move(label);
  r.createdAt = std::move(created_at);
  r.publicKey = DeviceKey(seed).public_text();
  return r;
}

Bytes DeviceKey::sign_raw(std::string_view message) const {
  Bytes sig(crypto_sign_BYTES);
  ::crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
  return sig;
}

std::vector<std::pair<std::string, std::string>> DeviceKey::signed_headers(
    const std::string& device_id, std::string_view method, std::string_view path,
    const std::string& timestamp, const std::string& nonce) const {
  return {{"x-device-id", device_id},
          {"x-timestamp", timestamp},
          {"x-nonce", nonce},
          {"x-signature", sign(signature_message(method, path, timestamp, nonce))}};
}

std::string next_nonce() {
  static std::atomic<int> n{0};
  return "test-nonce-" + std::to_string(++n);
}

std::string now_ms_text() {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace quarlo::test
