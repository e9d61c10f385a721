#include "foundation/host.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "foundation/home.h"
#include "lib/digest.h"
#include "lib/ed25519ph.h"
#include "lib/encoding.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/libcrypto.h"
#include "lib/spawn.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { ossl::EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { ossl::EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void crypto_unavailable() {
  std::fputs("quarlo: Ed25519 is unavailable in this OpenSSL\n", stderr);
  std::abort();
}

PkeyPtr private_key(const SecretKey& seed) {
  PkeyPtr pkey(ossl::EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) crypto_unavailable();
  return pkey;
}

}  // namespace

HostKey::HostKey(const SecretKey& seed) : seed_(seed) {
  auto pkey = private_key(seed_);
  std::size_t len = public_key_.size();
  if (ossl::EVP_PKEY_get_raw_public_key(pkey.get(), public_key_.data(), &len) != 1 ||
      len != public_key_.size())
    crypto_unavailable();
}

Ed25519Signature HostKey::sign(std::string_view message) const {
  auto pkey = private_key(seed_);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(ossl::EVP_MD_CTX_new());
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  if (!ctx || ossl::EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      ossl::EVP_DigestSign(ctx.get(), sig.data(), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != sig.size())
    crypto_unavailable();
  return sig;
}

Ed25519Signature HostKey::sign_prehashed(std::string_view context,
                                         std::string_view message) const {
  return ed25519ph_sign(std::span<const std::uint8_t, kHostKeySeedLen>(seed_.data(), kHostKeySeedLen),
                        context, message);
}

std::string random_uuid_v4() {
  std::uint8_t b[16];
  random_fill(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = hex_lower(b, sizeof b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string HostIdentity::id() {
  std::lock_guard g(id_mu_);
  if (id_) return *id_;
  std::string path = data_file("host-id");
  auto content = read_file(path);
  if (content && *content && is_valid_utf8(**content)) {
    auto t = trim_space(**content);
    if (!t.empty()) {
      id_ = std::string(t);
      return *id_;
    }
  }
  // A file that is there but unusable is kept aside before the new id replaces it.
  if (content && *content && !(*content)->empty()) (void)copy_aside_damaged(path, "host", "not a host id");
  std::string id = random_uuid_v4();
  // An unwritable data directory leaves the id in this process only.
  (void)ensure_data_dir();
  (void)write_file_atomic(path, id + "\n", 0600);
  id_ = id;
  return id;
}

HostKey HostIdentity::key() {
  std::lock_guard g(key_mu_);
  if (seed_) return HostKey(*seed_);
  std::string path = data_file("host-key");
  auto content = read_file(path);
  if (content && *content && (*content)->size() >= kHostKeySeedLen) {
    seed_ = SecretKey(reinterpret_cast<const std::uint8_t*>((*content)->data()));
    secure_wipe((*content)->data(), (*content)->size());
    return HostKey(*seed_);
  }
  if (content && *content) {
    // A short key file is kept aside before a new key replaces it: phones
    // paired with the old key can then be matched to it again.
    if (!(*content)->empty()) (void)copy_aside_damaged(path, "host", "shorter than a key seed");
    secure_wipe((*content)->data(), (*content)->size());
  }
  SecretKey seed = SecretKey::random();
  (void)ensure_data_dir();
  (void)write_file_atomic(path, seed.view(), 0600);
  seed_ = seed;
  return HostKey(seed);
}

HostIdentity& host_identity() {
  static HostIdentity* identity = new HostIdentity();  // lives until the process ends
  return *identity;
}

std::string host_id() { return host_identity().id(); }
HostKey host_key() { return host_identity().key(); }

std::string hostname_label(std::chrono::milliseconds deadline) {
  SpawnOptions opts;
  opts.argv = {"hostname"};
  opts.stdin_fd = kDevNull;
  opts.stderr_fd = kDevNull;
  auto ran = run_capture(std::move(opts), deadline);
  if (ran && !ran->timed_out && is_valid_utf8(ran->out)) {
    auto t = trim_space(ran->out);
    if (!t.empty()) return std::string(t);
  }
  return "unknown-host";
}

std::string host_label() {
  if (auto v = env_get("QUARLO_HOST_LABEL"); v && is_valid_utf8(*v)) {
    auto t = trim_space(*v);
    if (!t.empty()) return std::string(t);
  }
  return hostname_label();
}

}  // namespace quarlo
