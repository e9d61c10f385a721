#include "lib/ed25519ph.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/aead.h"

namespace quarlo {
namespace {

// dom2 of RFC 8032: this prefix, the prehash flag (1), the context length
// and the context.
constexpr std::string_view kDom2Prefix = "SigEd25519 no Ed25519 collisions";

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

[[noreturn]] void sign_failed(const char* why) {
  std::fprintf(stderr, "quarlo: Ed25519ph signing failed: %s\n", why);
  std::abort();
}

void hash_dom2(crypto_hash_sha512_state& st, std::string_view context) {
  const unsigned char flags[2] = {1, static_cast<unsigned char>(context.size())};
  crypto_hash_sha512_update(&st, bytes(kDom2Prefix), kDom2Prefix.size());
  crypto_hash_sha512_update(&st, flags, sizeof flags);
  crypto_hash_sha512_update(&st, bytes(context), context.size());
}

// The 64-byte hash reduced modulo the group order.
void reduce_into(unsigned char (&out)[32], unsigned char (&wide)[64]) {
  crypto_core_ed25519_scalar_reduce(out, wide);
  sodium_memzero(wide, sizeof wide);
}

}  // namespace

std::array<std::uint8_t, 64> ed25519ph_sign(std::span<const std::uint8_t, 32> seed,
                                            std::string_view context, std::string_view message) {
  if (context.size() > kEd25519MaxContext) sign_failed("context longer than 255 bytes");
  ensure_sodium();

  unsigned char ph[64];
  crypto_hash_sha512(ph, bytes(message), message.size());

  // The expanded key: the clamped scalar s and the nonce prefix.
  unsigned char h[64];
  crypto_hash_sha512(h, seed.data(), seed.size());
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  unsigned char a_pub[32];
  if (crypto_scalarmult_ed25519_base_noclamp(a_pub, h) != 0) sign_failed("bad key");
  unsigned char wide[64] = {};
  std::memcpy(wide, h, 32);
  unsigned char s[32];
  reduce_into(s, wide);

  // r = SHA-512(dom2 || prefix || PH(M)) mod L; R = [r]B.
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  hash_dom2(st, context);
  crypto_hash_sha512_update(&st, h + 32, 32);
  crypto_hash_sha512_update(&st, ph, sizeof ph);
  crypto_hash_sha512_final(&st, wide);
  unsigned char r[32];
  reduce_into(r, wide);
  std::array<std::uint8_t, 64> sig{};
  if (crypto_scalarmult_ed25519_base_noclamp(sig.data(), r) != 0) sign_failed("zero nonce");

  // k = SHA-512(dom2 || R || A || PH(M)) mod L; S = r + k * s mod L.
  crypto_hash_sha512_init(&st);
  hash_dom2(st, context);
  crypto_hash_sha512_update(&st, sig.data(), 32);
  crypto_hash_sha512_update(&st, a_pub, sizeof a_pub);
  crypto_hash_sha512_update(&st, ph, sizeof ph);
  crypto_hash_sha512_final(&st, wide);
  unsigned char k[32];
  reduce_into(k, wide);
  unsigned char ks[32];
  crypto_core_ed25519_scalar_mul(ks, k, s);
  crypto_core_ed25519_scalar_add(sig.data() + 32, r, ks);

  sodium_memzero(h, sizeof h);
  sodium_memzero(s, sizeof s);
  sodium_memzero(r, sizeof r);
  sodium_memzero(ks, sizeof ks);
  sodium_memzero(&st, sizeof st);
  return sig;
}

}  // namespace quarlo
