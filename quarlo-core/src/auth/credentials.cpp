#include "auth/credentials.h"

#include <sodium.h>

#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "foundation/home.h"
#include "lib/encoding.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

// Binds the statement to its purpose and version; phones write the same line.
constexpr std::string_view kRotationHeader = "quarlo-key-rotation-v1";

bool sodium_ready() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

bool ed25519_verify(const DevicePublicKey& key, std::string_view message,
                    const std::uint8_t* signature) {
  return sodium_ready() &&
         ::crypto_sign_verify_detached(signature,
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

}  // namespace

std::string signature_message(std::string_view method, std::string_view path,
                              std::string_view timestamp, std::string_view nonce) {
  std::string out;
  out.reserve(method.size() + path.size() + timestamp.size() + nonce.size() + 3);
  out.append(method).append("\n").append(path).append("\n");
  out.append(timestamp).append("\n").append(nonce);
  return out;
}

std::string rotation_statement(std::string_view device_id, std::string_view nonce,
                               std::string_view new_public_key, std::string_view install_id) {
  std::string out(kRotationHeader);
  for (auto line : {device_id, nonce, new_public_key, install_id}) out.append("\n").append(line);
  return out;
}

namespace {

// Keys already found valid, by their text. The point check costs as much as
// checking a signature, and every signed request would repeat it for the
// same few keys; a text decodes to the same point every time.
// Looked up by a view: a signed request builds no string to find its key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

std::optional<DevicePublicKey> checked_device_key(std::string_view text) {
  constexpr std::size_t kKept = 64;
  // Never destroyed: pool threads may still ask while the process exits.
  static auto* mu = new std::mutex;
  static auto* valid =
      new std::unordered_map<std::string, DevicePublicKey, TextHash, std::equal_to<>>;
  {
    std::lock_guard lock(*mu);
    if (auto it = valid->find(text); it != valid->end()) return it->second;
  }
  auto key = decode_device_public_key(text);
  if (!key) return std::nullopt;
  std::lock_guard lock(*mu);
  if (valid->size() >= kKept) valid->clear();
  valid->emplace(std::string(text), *key);
  return key;
}

}  // namespace

std::optional<DevicePublicKey> decode_device_public_key(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() < 32) return std::nullopt;
  DevicePublicKey key{};
  std::copy(bytes->end() - 32, bytes->end(), key.begin());
  // Small-order and off-curve points are refused: a signature could then
  // verify for messages the device never signed.
  if (!sodium_ready() || ::crypto_core_ed25519_is_valid_point(key.data()) != 1)
    return std::nullopt;
  return key;
}

bool verify_device_signature(const DeviceRecord& record, std::string_view message,
                             std::string_view signature) {
  if (record.revoked) return false;
  if (record.expiresAt) {
    auto expires = parse_timestamp_ms(*record.expiresAt);
    if (!expires || unix_ms_now() >= *expires) return false;
  }
  if (!record.publicKey) return false;
  auto key = checked_device_key(*record.publicKey);
  if (!key) return false;
  auto sig = base64_decode(signature);
  if (!sig || sig->size() != kDeviceSignatureBytes) return false;
  return ed25519_verify(*key, message, sig->data());
}

const DeviceRecord* find_device_by_token(const DeviceTable&, std::string_view) { return nullptr; }

RotateOutcome rotate_device_key(DeviceTable& table, std::string_view device_id,
                                std::string_view statement, std::string_view signature,
                                std::string_view new_public_key, std::string_view install_id) {
  using Kind = RotateOutcome::Kind;
  DeviceRecord* record = find_device(table, device_id);
  if (!record || !record->publicKey) return {Kind::kNotFound, {}};
  // Revoked and expired devices fail here too.
  if (!verify_device_signature(*record, statement, signature)) return {Kind::kNotFound, {}};
  auto trimmed = trim_space(install_id);
  if (!decode_device_public_key(new_public_key)) return {Kind::kInvalid, {}};
  if (new_public_key == *record->publicKey || trimmed.empty() ||
      trimmed.size() > kMaxInstallIdBytes)
    return {Kind::kInvalid, {}};
  for (const auto& [id, other] : table.devices) {
    if (!other.revoked && other.installId == trimmed && other.id != record->id)
      return {Kind::kInstallIdTaken, {}};
  }
  record->publicKey = std::string(new_public_key);
  record->installId = std::string(trimmed);
  return {Kind::kRotated, save_device_keys(table)};
}

}  // namespace quarlo
