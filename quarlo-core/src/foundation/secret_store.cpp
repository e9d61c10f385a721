#include "foundation/secret_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "foundation/home.h"
#include "lib/digest.h"
#include "lib/encoding.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/log.h"
#include "platform/platform_uuid.h"

namespace quarlo {
namespace {

std::atomic<bool> g_key_reset{false};

constexpr std::string_view kCopiedFolderLine =
    "secrets: this folder was copied from another computer; its sign-in does not move with it "
    "— sign in again on this computer";
constexpr std::string_view kBlobAuthText =
    "authentication failed — wrong key, or the blob was altered";

// Buffers that held a key in the clear are wiped before they are freed.
struct WipedString {
  std::string s;
  ~WipedString() { secure_wipe(s.data(), s.size()); }
};

void log_unreadable_secret(std::string_view name, std::string_view reason) {
  log_err("secrets: stored secret '" + std::string(name) + "' is present but unreadable (" +
          std::string(reason) + ") — this machine will behave as if it has none");
}

// Moves `from` aside as `<from>.other-computer-<seconds>`, with "-N" added
// when that name is taken, so an earlier copy is never replaced.
void move_aside(const std::string& from, const std::string& base) {
  std::string to = base;
  for (int i = 1; i < 100; ++i) {
    auto st = rename_no_replace(from, to);
    if (st) return;
    struct stat s {};
    if (::lstat(to.c_str(), &s) != 0) return;  // failed for another reason: ignored
    to = base + "-" + std::to_string(i);
  }
}

// True when the open file holds exactly `expected` (a key file is small).
bool holds_exactly(int fd, std::string_view expected) {
  WipedString got;
  char buf[512];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got.s.append(buf, static_cast<std::size_t>(n));
    at += n;
    if (got.s.size() > expected.size()) break;
  }
  secure_wipe(buf, sizeof buf);
  return got.s == expected;
}

// Moves the foreign key file and the `secrets` folder aside. Holding a lock
// on the key file's inode, checking that the path still names it and that it
// still holds the foreign bytes read before keeps two processes from both
// moving: the second finds a new file (or none), possibly the key the first
// has just made, and starts over with it. False when nothing was moved here.
bool move_aside_foreign(const std::string& key_path, std::string_view foreign_bytes) {
  UniqueFd fd(::open(key_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat held {}, now {};
  if (::fstat(fd.get(), &held) != 0 || ::stat(key_path.c_str(), &now) != 0 ||
      held.st_dev != now.st_dev || held.st_ino != now.st_ino ||
      !holds_exactly(fd.get(), foreign_bytes)) {
    return false;
  }
  g_key_reset.store(true);
  std::int64_t secs = std::max<std::int64_t>(unix_seconds_now(), 0);
  std::string suffix = ".other-computer-" + std::to_string(secs);
  move_aside(key_path, key_path + suffix);
  struct stat d {};
  if (::lstat(secrets_dir().c_str(), &d) == 0) move_aside(secrets_dir(), secrets_dir() + suffix);
  log_err(kCopiedFolderLine);
  return true;
}

Result<std::string> decode_sealed(std::string_view text) {
  if (text.size() < kSealedPrefix.size() || text.substr(0, kSealedPrefix.size()) != kSealedPrefix)
    return fail("not a sealed record");
  auto raw = base64_decode(text.substr(kSealedPrefix.size()));
  if (!raw) return fail("not base64");
  if (raw->size() < kAeadNonceLen + kAeadTagLen) return fail("record shorter than nonce + tag");
  return to_string(*raw);
}

Result<std::string> open_decoded(const SecretKey& key, std::string_view ad,
                                 std::string_view raw) {
  auto plain = aead_open(key, ad, raw);
  if (!plain) return fail(std::string(kRecordAuthText));
  return std::move(*plain);
}

}  // namespace

std::string secrets_key_path() { return data_file("secrets.key"); }
std::string secrets_dir() { return data_file("secrets"); }
std::string secret_path(std::string_view name) {
  return path_join(secrets_dir(), std::string(name) + ".bin");
}

bool valid_secret_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

SecretKey wrap_key_for(std::string_view platform_uuid) {
  std::string material;
  material.reserve(kWrapLabel.size() + platform_uuid.size());
  material.append(kWrapLabel);
  material.append(platform_uuid);
  Sha256 d = sha256_digest(material);
  SecretKey k(d.data());
  secure_wipe(d.data(), d.size());
  return k;
}

std::optional<SecretKey> machine_wrap_key() { return SecretStore().wrap_key(); }

Result<std::string> wrap_store_key(const SecretKey& store_key, const SecretKey& wrap_key) {
  auto sealed = aead_seal(wrap_key, {}, store_key.view());
  if (!sealed) return fail("wrap failed");
  return std::string(kStoreKeyMagic) + *sealed;
}

SecretStore::SecretStore() : SecretStore(platform_uuid()) {}

SecretStore::SecretStore(std::optional<std::string> uuid) {
  if (uuid) wrap_key_ = wrap_key_for(*uuid);
}

bool store_key_from_newer_version(std::string_view key_file_bytes) {
  // A 32-byte file is an older-form key in the clear, whatever its bytes.
  return key_file_bytes.size() != kPlainStoreKeyLen && key_file_bytes.size() >= 4 &&
         key_file_bytes.substr(0, 3) == "QOK" && key_file_bytes[3] >= '3' &&
         key_file_bytes[3] <= '9';
}

StoreKeyFile SecretStore::parse_store_key_file(const std::string& path,
                                               std::string_view bytes) const {
  if (bytes.size() == kStoreKeyFileLen && bytes.substr(0, 4) == kStoreKeyMagic) {
    if (!wrap_key_) return std::string(kIdUnavailableText);
    auto key = aead_open_key(*wrap_key_, {}, bytes.substr(4));
    if (!key) return ForeignStoreKey{};
    return std::move(*key);
  }
  if (bytes.size() == kPlainStoreKeyLen) {
    SecretKey key(reinterpret_cast<const std::uint8_t*>(bytes.data()));
    if (wrap_key_) {
      // Upgrade in place; a failure leaves the older form, which still works.
      if (auto wrapped = wrap_store_key(key, *wrap_key_))
        (void)write_file_atomic(path, *wrapped, 0600);
    }
    return key;
  }
  if (store_key_from_newer_version(bytes))
    return path + " was written by a newer version of quarlo — update required";
  return path + " is not a 32-byte key";
}

Result<SecretKey> SecretStore::load_store_key() const {
  const std::string path = secrets_key_path();
  // A foreign key moved aside by another process makes us read again; the
  // bound only guards against a pathological flood of such moves.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto content = read_file(path);
    if (!content || !*content) break;  // missing or unreadable: try to create
    WipedString bytes{std::move(**content)};
    auto parsed = parse_store_key_file(path, bytes.s);
    if (auto* key = std::get_if<SecretKey>(&parsed)) return std::move(*key);
    if (auto* err = std::get_if<std::string>(&parsed)) return fail(std::move(*err));
    if (move_aside_foreign(path, bytes.s)) break;
  }

  SecretKey key = SecretKey::random();
  auto dir = make_dirs(data_dir(), 0700);
  if (!dir) return fail(dir.error());
  WipedString content;
  if (wrap_key_) {
    auto wrapped = wrap_store_key(key, *wrap_key_);
    if (!wrapped) return fail(std::move(wrapped).error());
    content.s = std::move(*wrapped);
  } else {
    content.s.assign(key.view());
  }
  auto made = create_file_exclusive(path, content.s, 0600);
  if (!made) return fail(std::move(made).error());
  if (*made) return key;

  // Another process created it meanwhile: adopt its key.
  auto again = read_file(path);
  if (!again) return fail(std::move(again).error());
  if (!*again) return fail(path + ": " + errno_text(ENOENT));
  WipedString bytes{std::move(**again)};
  auto parsed = parse_store_key_file(path, bytes.s);
  if (auto* k = std::get_if<SecretKey>(&parsed)) return std::move(*k);
  if (auto* err = std::get_if<std::string>(&parsed)) return fail(std::move(*err));
  return fail(path + " belongs to another computer");
}

std::optional<std::string> SecretStore::read_secret(std::string_view name) const {
  if (!valid_secret_name(name)) return std::nullopt;
  auto content = read_file(secret_path(name));
  if (!content || !*content) return std::nullopt;
  const std::string& blob = **content;
  if (blob.size() < kAeadNonceLen) {
    log_unreadable_secret(name, "blob shorter than a nonce");
    return std::nullopt;
  }
  auto key = load_store_key();
  if (!key) {
    log_unreadable_secret(name, key.error());
    return std::nullopt;
  }
  auto plain = aead_open(*key, {}, blob);
  if (!plain) {
    log_unreadable_secret(name, kBlobAuthText);
    return std::nullopt;
  }
  return plain;
}

Status SecretStore::write_secret(std::string_view name, std::string_view value) const {
  if (!valid_secret_name(name)) return fail("invalid secret name");
  auto key = load_store_key();
  if (!key) return fail(std::move(key).error());
  auto sealed = aead_seal(*key, {}, value);
  if (!sealed) return fail("encrypt failed");
  auto dir = make_dirs(secrets_dir(), 0700);
  if (!dir) return dir;
  // Temporary file and rename: a crash never leaves half a secret.
  return write_file_atomic(secret_path(name), *sealed, 0600);
}

Status SecretStore::delete_secret(std::string_view name) const {
  if (!valid_secret_name(name)) return fail("invalid secret name");
  std::string path = secret_path(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path + ": " + errno_text(errno));
  return {};
}

Result<std::string> SecretStore::seal_record(std::string_view ad,
                                             std::string_view plaintext) const {
  auto key = load_store_key();
  if (!key) return fail(std::move(key).error());
  return seal_record_with(*key, ad, plaintext);
}

Result<std::string> SecretStore::open_sealed_record(std::string_view ad,
                                                    std::string_view text) const {
  auto raw = decode_sealed(text);
  if (!raw) return fail(std::move(raw).error());
  auto key = load_store_key();
  if (!key) return fail(std::move(key).error());
  return open_decoded(*key, ad, *raw);
}

Result<std::string> seal_record_with(const SecretKey& store_key, std::string_view ad,
                                     std::string_view plaintext) {
  auto sealed = aead_seal(store_key, ad, plaintext);
  if (!sealed) return fail("encrypt failed");
  return std::string(kSealedPrefix) + base64_encode(*sealed);
}

Result<std::string> open_sealed_record_with(const SecretKey& store_key, std::string_view ad,
                                            std::string_view text) {
  auto raw = decode_sealed(text);
  if (!raw) return fail(std::move(raw).error());
  return open_decoded(store_key, ad, *raw);
}

Result<SecretKey> load_store_key() { return SecretStore().load_store_key(); }
std::optional<std::string> read_secret(std::string_view name) {
  return SecretStore().read_secret(name);
}
Status write_secret(std::string_view name, std::string_view value) {
  return SecretStore().write_secret(name, value);
}
Status delete_secret(std::string_view name) { return SecretStore().delete_secret(name); }
Result<std::string> seal_audit_record(std::string_view ad, std::string_view plaintext) {
  return SecretStore().seal_record(ad, plaintext);
}
Result<std::string> open_sealed_record(std::string_view ad, std::string_view text) {
  return SecretStore().open_sealed_record(ad, text);
}

bool take_key_reset_flag() { return g_key_reset.exchange(false); }

}  // namespace quarlo
