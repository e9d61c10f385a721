// Device credentials: Ed25519 signatures over requests and key rotations.
//
// A paired device keeps its private key; the daemon keeps the public key in
// the device's record and checks what the device signs. Keys and signatures
// travel as canonical padded standard Base64. Nothing here reports a message:
// failures are a false result, nothing, or the outcome value, and the
// callers choose the reply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/device_store.h"
#include "lib/result.h"

namespace quarlo {

using DevicePublicKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kDeviceSignatureBytes = 64;
// Installation ids sent with a rotation: 1 to 200 bytes once trimmed.
inline constexpr std::size_t kMaxInstallIdBytes = 200;

// "METHOD\nPATH\nTIMESTAMP\nNONCE", the header values exactly as received.
std::string signature_message(std::string_view method, std::string_view path,
                              std::string_view timestamp, std::string_view nonce);
// The five lines a device signs to replace its key: the fixed header line,
// the device id, the request's nonce, the new key text and the installation
// id, both as sent.
std::string rotation_statement(std::string_view device_id, std::string_view nonce,
                               std::string_view new_public_key, std::string_view install_id);

// The 32-byte key of a `publicKey` text: a longer decoding gives its last 32
// bytes (so the 44-byte SubjectPublicKeyInfo form works); the point must be
// a valid curve point of the main subgroup.
std::optional<DevicePublicKey> decode_device_public_key(std::string_view text);

// False for revoked or expired records, records without a key, a bad key or
// signature encoding, and a signature that does not verify.
bool verify_device_signature(const DeviceRecord& record, std::string_view message,
                             std::string_view signature);

// Devices carry no bearer token: a bearer credential never names a device,
// so this is nothing for every token. Called with the store lock held.
const DeviceRecord* find_device_by_token(const DeviceTable& table, std::string_view token);

struct RotateOutcome {
  enum class Kind { kNotFound, kInvalid, kInstallIdTaken, kRotated };
  Kind kind;
  Status saved;  // the result of saving the store (kRotated only)
};

// Replaces a device's key after checking the statement's signature with the
// old key. Called with the store lock held; saves the store itself.
RotateOutcome rotate_device_key(DeviceTable& table, std::string_view device_id,
                                std::string_view statement, std::string_view signature,
                                std::string_view new_public_key, std::string_view install_id);

}  // namespace quarlo
