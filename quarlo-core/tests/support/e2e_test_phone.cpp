#include "support/e2e_test_phone.h"

#include <algorithm>

#include "devices/e2e.h"
#include "lib/channel_crypto.h"
#include "lib/digest.h"

namespace quarlo::test {
namespace {

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::array<std::uint8_t, 12> nonce_of(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return n;
}

}  // namespace

std::string phone_hello(std::string_view secret, std::string_view nonce) {
  std::uint8_t pub[32];
  if (!x25519_public(bytes(secret), pub)) return {};
  return "\x01" + std::string(reinterpret_cast<char*>(pub), 32) + std::string(nonce);
}

std::optional<PhoneKeys> phone_keys(std::string_view host_id, std::string_view secret,
                                    std::string_view hello, std::string_view reply) {
  if (reply.size() != kReplyLen) return std::nullopt;
  const std::string transcript_input = std::string(kChannelLabel) + std::string(host_id) +
                                       std::string(hello.substr(1, 64)) +
                                       std::string(reply.substr(1, 64));
  const Sha256 th = sha256_digest(transcript_input);
  const std::string_view th_view(reinterpret_cast<const char*>(th.data()), th.size());
  std::uint8_t shared[32], prk[32];
  if (!x25519_shared(bytes(secret), bytes(reply.substr(1, 32)), shared)) return std::nullopt;
  hmac_sha256(th_view, std::string_view(reinterpret_cast<char*>(shared), 32), prk);
  PhoneKeys keys;
  const std::string_view prk_view(reinterpret_cast<char*>(prk), 32);
  hmac_sha256(prk_view, std::string(kPhoneToHostInfo) + "\x01", keys.p2h.data());
  hmac_sha256(prk_view, std::string(kHostToPhoneInfo) + "\x01", keys.h2p.data());
  return keys;
}

std::string phone_record(const SecretKey& p2h, std::string_view payload, std::uint64_t counter,
                         std::uint8_t key_id, std::optional<std::size_t> padded,
                         std::optional<std::uint32_t> length_field, bool dirty) {
  const std::size_t p = padded.value_or(padded_length(payload.size()));
  std::string r(kRecordHeaderLen + p + 16, '\0');
  r[0] = 1;
  r[1] = static_cast<char>(key_id);
  for (int i = 0; i < 8; ++i) r[2 + i] = static_cast<char>(counter >> (56 - 8 * i));
  const std::uint32_t len = length_field.value_or(static_cast<std::uint32_t>(payload.size()));
  for (int i = 0; i < 4; ++i) r[10 + i] = static_cast<char>(len >> (24 - 8 * i));
  std::copy(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), p - 4)),
            r.begin() + 14);
  if (dirty) r[kRecordHeaderLen + p - 1] = 'x';
  const auto nonce = nonce_of(counter);
  auto* d = reinterpret_cast<std::uint8_t*>(r.data());
  if (!chacha20poly1305_seal(p2h.data(), nonce.data(), r.substr(0, kRecordHeaderLen),
                             d + kRecordHeaderLen, p, d + kRecordHeaderLen + p))
    return {};
  return r;
}

std::optional<char> open_host_record_onto(const SecretKey& h2p, std::string_view record,
                                          std::uint64_t counter, std::string& text) {
  if (record.size() < kMinRecordLen || record[0] != 1 || record[1] != static_cast<char>(kHostKeyId))
    return std::nullopt;
  const std::size_t p = record.size() - kRecordOverhead;
  const std::size_t at = text.size();
  // The length field and flag land on the text's last five bytes (kept
  // aside), or in room made for them at its start.
  const std::size_t lead = at >= 5 ? 0 : 5 - at;
  if (lead) text.insert(0, lead, '\0');
  char kept[5];
  std::copy_n(text.data() + text.size() - 5, 5, kept);
  const std::size_t from = text.size() - 5;
  text.resize(from + p);
  auto* out = reinterpret_cast<std::uint8_t*>(text.data() + from);
  const auto nonce = nonce_of(counter);
  const bool opened = chacha20poly1305_open(h2p.data(), nonce.data(), record.substr(0, kRecordHeaderLen),
                                            bytes(record) + kRecordHeaderLen, p,
                                            bytes(record) + kRecordHeaderLen + p, out);
  const std::uint32_t len = (std::uint32_t{out[0]} << 24) | (std::uint32_t{out[1]} << 16) |
                            (std::uint32_t{out[2]} << 8) | std::uint32_t{out[3]};
  const char flag = static_cast<char>(out[4]);
  const bool fits = opened && len >= 1 && len <= p - 4;
  text.resize(fits ? from + 5 + len - 1 : from + 5);
  std::copy_n(kept, 5, text.data() + from);
  text.erase(0, lead);
  if (!fits) return std::nullopt;
  return flag;
}

std::optional<std::string> open_host_record(const SecretKey& h2p, std::string_view record,
                                            std::uint64_t counter) {
  if (record.size() < kMinRecordLen || record[0] != 1 || record[1] != static_cast<char>(kHostKeyId))
    return std::nullopt;
  const std::size_t p = record.size() - kRecordOverhead;
  std::string plain(p, '\0');
  const auto nonce = nonce_of(counter);
  if (!chacha20poly1305_open(h2p.data(), nonce.data(), record.substr(0, kRecordHeaderLen),
                             bytes(record) + kRecordHeaderLen, p, bytes(record) + kRecordHeaderLen + p,
                             reinterpret_cast<std::uint8_t*>(plain.data())))
    return std::nullopt;
  const std::uint32_t len = (std::uint32_t{static_cast<unsigned char>(plain[0])} << 24) |
                            (std::uint32_t{static_cast<unsigned char>(plain[1])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(plain[2])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(plain[3])};
  if (len > p - 4) return std::nullopt;
  return plain.substr(4, len);
}

}  // namespace quarlo::test
