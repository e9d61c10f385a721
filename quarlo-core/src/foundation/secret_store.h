// The secret store: small secrets kept encrypted in the data directory under
// one 32-byte store key, and the "e1:" sealed text records the audit log is
// made of.
//
// The store key lives in `secrets.key`, wrapped under a key derived from this
// computer's id, so a data directory copied to another computer is noticed:
// the old key and secrets are moved aside and the computer starts empty. The
// wrap tells computers apart; it does not protect against the same user, so
// the files also keep modes 0600 and 0700. No key or secret is ever logged.
//
// There is no lock and no cache inside the process: every operation reads
// `secrets.key` again. Creating the key is safe between processes (it appears
// only through a hard link, which never replaces an existing file).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/aead.h"
#include "lib/result.h"

namespace quarlo {

// Binds every wrapped `secrets.key`: never change it.
inline constexpr std::string_view kWrapLabel = "quarlo-wrap-key-v1";
static_assert(kWrapLabel.size() == 18);

// `secrets.key` of the current form: magic, nonce, wrapped key and tag.
inline constexpr std::string_view kStoreKeyMagic = "QOK2";
inline constexpr std::size_t kStoreKeyFileLen = 4 + kAeadNonceLen + kAeadKeyLen + kAeadTagLen;
static_assert(kStoreKeyFileLen == 76);
// The older form: the key in the clear.
inline constexpr std::size_t kPlainStoreKeyLen = kAeadKeyLen;

inline constexpr std::string_view kSealedPrefix = "e1:";

std::string secrets_key_path();
std::string secrets_dir();
// `<name>.bin` in the `secrets` folder.
std::string secret_path(std::string_view name);

// Names are fixed words of the calling code: letters, digits, "-", "_" and
// ".", not starting with "." (so no name can point outside the folder).
bool valid_secret_name(std::string_view name);

// SHA-256 of the wrap label followed by the id's bytes.
SecretKey wrap_key_for(std::string_view platform_uuid);
// This computer's wrap key; nothing without a platform id.
std::optional<SecretKey> machine_wrap_key();

// The 76-byte `secrets.key` content, or "wrap failed".
Result<std::string> wrap_store_key(const SecretKey& store_key, const SecretKey& wrap_key);

// A `secrets.key` tagged by a newer version of the program ("QOK3" to
// "QOK9"): nothing here can open it, and nothing may replace it.
bool store_key_from_newer_version(std::string_view key_file_bytes);

// A current-form `secrets.key` that this computer's wrap key does not open.
struct ForeignStoreKey {};
// The store key, foreign, or an error text.
using StoreKeyFile = std::variant<SecretKey, ForeignStoreKey, std::string>;

// The store as seen from one computer id. The free functions below use this
// computer's; tests and tools may name another.
class SecretStore {
 public:
  SecretStore();
  explicit SecretStore(std::optional<std::string> platform_uuid);

  const std::optional<SecretKey>& wrap_key() const { return wrap_key_; }

  // A 32-byte older-form file is rewritten in the current form as soon as a
  // wrap key exists (failures ignored; the key is returned in any case).
  StoreKeyFile parse_store_key_file(const std::string& path, std::string_view bytes) const;
  // The store key, created when there is none; a foreign key file is moved
  // aside with the `secrets` folder first and the key-reset flag is set.
  Result<SecretKey> load_store_key() const;

  // Nothing when missing (silently) or unreadable (with one log line).
  std::optional<std::string> read_secret(std::string_view name) const;
  // Replaces the secret by temporary file and rename (mode 0600).
  Status write_secret(std::string_view name, std::string_view value) const;
  // Deleting a secret that does not exist succeeds.
  Status delete_secret(std::string_view name) const;

  Result<std::string> seal_record(std::string_view ad, std::string_view plaintext) const;
  Result<std::string> open_sealed_record(std::string_view ad, std::string_view text) const;

 private:
  std::optional<SecretKey> wrap_key_;
};

// The store on this computer.
Result<SecretKey> load_store_key();
std::optional<std::string> read_secret(std::string_view name);
Status write_secret(std::string_view name, std::string_view value);
Status delete_secret(std::string_view name);
// "e1:" + Base64(nonce, ciphertext, tag) with the caller's associated data.
Result<std::string> seal_audit_record(std::string_view ad, std::string_view plaintext);
Result<std::string> open_sealed_record(std::string_view ad, std::string_view text);

// Sealing and opening with a key the caller already loaded (for readers of
// many records, which would otherwise read `secrets.key` once per record).
Result<std::string> seal_record_with(const SecretKey& store_key, std::string_view ad,
                                     std::string_view plaintext);
Result<std::string> open_sealed_record_with(const SecretKey& store_key, std::string_view ad,
                                            std::string_view text);

// Set when this process replaced a store key that belonged to another
// computer. Taking it reads and clears it in one step, so the reset is
// recorded once.
bool take_key_reset_flag();

// The texts of the store's failures, for callers that tell them apart.
inline constexpr std::string_view kIdUnavailableText =
    "this computer's id is unavailable; secrets are locked";
inline constexpr std::string_view kRecordAuthText =
    "authentication failed — wrong key, or the record was altered";

}  // namespace quarlo
