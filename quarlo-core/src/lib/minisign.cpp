#include "lib/minisign.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "lib/encoding.h"

namespace quarlo {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines without their line ends; a final line end adds no empty line.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto j = text.find('\n', i);
    auto line = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const Bytes& from, std::size_t at) {
  for (std::size_t i = 0; i < N; ++i) out[i] = from[at + i];
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_ok(const MinisignKey& key, const std::uint8_t* sig, const void* msg, std::size_t len) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, static_cast<const unsigned char*>(msg), len) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return std::nullopt;
  return out;
}

}  // namespace

std::optional<MinisignKey> parse_minisign_key(std::string_view text) {
  auto lines = text_lines(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return std::nullopt;
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  MinisignKey key;
  copy_into(key.key_id, *raw, 2);
  copy_into(key.public_key, *raw, 10);
  return key;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = text_lines(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::nullopt;
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E') return std::nullopt;
  MinisignSignature sig;
  if ((*raw)[1] == 'D')
    sig.prehashed = true;
  else if ((*raw)[1] != 'd')
    return std::nullopt;
  copy_into(sig.key_id, *raw, 2);
  copy_into(sig.signature, *raw, 10);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return std::nullopt;
  copy_into(sig.global_signature, *global, 0);
  return sig;
}

MinisignCheck minisign_verify(const MinisignKey& key, const MinisignSignature& sig,
                              std::string_view data) {
  if (sig.key_id != key.key_id) return MinisignCheck::kOtherKey;
  bool body_ok = false;
  if (sig.prehashed) {
    auto digest = blake2b512(data);
    body_ok = digest && ed25519_ok(key, sig.signature.data(), digest->data(), digest->size());
  } else {
    body_ok = ed25519_ok(key, sig.signature.data(), data.data(), data.size());
  }
  if (!body_ok) return MinisignCheck::kMismatch;
  std::string global_message(sig.signature.begin(), sig.signature.end());
  global_message += sig.trusted_comment;
  if (!ed25519_ok(key, sig.global_signature.data(), global_message.data(), global_message.size()))
    return MinisignCheck::kMismatch;
  return MinisignCheck::kGood;
}

}  // namespace quarlo
