#include "devices/e2e.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "lib/channel_crypto.h"
#include "lib/digest.h"
#include "lib/libcrypto.h"

namespace quarlo {
namespace {

// Wipes a fixed buffer when it goes, on every way out.
template <std::size_t N>
struct Wiped {
  std::array<std::uint8_t, N> b{};
  ~Wiped() { ossl::OPENSSL_cleanse(b.data(), N); }
  std::uint8_t* data() { return b.data(); }
  const std::uint8_t* data() const { return b.data(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(b.data()), N}; }
};

void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v & 0xFF);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v & 0xFF);
}
std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The record nonce: four zero bytes, then the counter.
std::array<std::uint8_t, kChaChaNonceLen> record_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, kChaChaNonceLen> n{};
  put_be64(n.data() + 4, counter);
  return n;
}

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// A failure of OpenSSL itself on valid sizes (no memory) is not a state the
// channel can answer; the process is in trouble.
[[noreturn]] void crypto_broken() { std::abort(); }

}  // namespace

std::string_view e2e_error_name(E2eError e) {
  switch (e) {
    case E2eError::kMalformed: return "Malformed";
    case E2eError::kVersion: return "Version";
    case E2eError::kLowOrder: return "LowOrder";
    case E2eError::kHandshake: return "Handshake";
    case E2eError::kDirection: return "Direction";
    case E2eError::kCounter: return "Counter";
    case E2eError::kDecrypt: return "Decrypt";
    case E2eError::kPadding: return "Padding";
    case E2eError::kTooLarge: return "TooLarge";
    case E2eError::kExhausted: return "Exhausted";
    case E2eError::kPoisoned: return "Poisoned";
  }
  return "Malformed";
}

std::string e2e_error_text(E2eError e) { return "e2e: " + std::string(e2e_error_name(e)); }

Result<E2eHandshake, E2eError> host_handshake(std::string_view hello) {
  const HostKey key = host_key();
  return host_handshake(hello, host_id(), key,
                        [](std::uint8_t* out, std::size_t len) { random_fill(out, len); });
}

Result<E2eHandshake, E2eError> host_handshake(std::string_view hello, std::string_view host_id,
                                              const HostKey& key, const E2eRandom& random) {
  Wiped<kX25519Len> secret;
  std::array<std::uint8_t, 32> host_nonce{};
  random(secret.data(), kX25519Len);
  random(host_nonce.data(), host_nonce.size());
  if (hello.size() != kHelloLen) return fail(E2eError::kMalformed);
  if (static_cast<std::uint8_t>(hello[0]) != kE2eVersion) return fail(E2eError::kVersion);
  const std::string_view phone_public = hello.substr(1, 32);
  const std::string_view phone_nonce = hello.substr(33, 32);

  secret.b[0] &= 248;
  secret.b[31] &= 127;
  secret.b[31] |= 64;
  std::array<std::uint8_t, kX25519Len> host_public{};
  if (!x25519_public(secret.data(), host_public.data())) return fail(E2eError::kHandshake);

  std::string transcript_input;
  transcript_input.reserve(kChannelLabel.size() + host_id.size() + 128);
  transcript_input.append(kChannelLabel);
  transcript_input.append(host_id);
  transcript_input.append(phone_public);
  transcript_input.append(phone_nonce);
  transcript_input.append(reinterpret_cast<const char*>(host_public.data()), host_public.size());
  transcript_input.append(reinterpret_cast<const char*>(host_nonce.data()), host_nonce.size());
  const Sha256 transcript = sha256_digest(transcript_input);
  const std::string_view transcript_view(reinterpret_cast<const char*>(transcript.data()),
                                         transcript.size());

  Wiped<kX25519Len> shared;
  if (!x25519_shared(secret.data(), bytes(phone_public), shared.data()))
    return fail(E2eError::kLowOrder);

  // HKDF-SHA256 with one block per key: extract with the transcript as salt,
  // expand each key from its label and the byte 1.
  Wiped<kSha256Len> prk;
  hmac_sha256(transcript_view, shared.view(), prk.data());
  auto expand = [&prk](std::string_view info, std::uint8_t* out) {
    std::string input(info);
    input.push_back('\x01');
    hmac_sha256(prk.view(), input, out);
  };
  Wiped<kSha256Len> handshake_key;
  E2eHandshake out;
  expand(kHandshakeKeyInfo, handshake_key.data());
  expand(kPhoneToHostInfo, out.p2h_key.data());
  expand(kHostToPhoneInfo, out.h2p_key.data());

  Ed25519Signature sig = key.sign_prehashed(kChannelLabel, transcript_view);
  std::array<std::uint8_t, kPoly1305TagLen> tag{};
  const std::array<std::uint8_t, kChaChaNonceLen> zero_nonce{};
  if (!chacha20poly1305_seal(handshake_key.data(), zero_nonce.data(), transcript_view, sig.data(),
                             sig.size(), tag.data()))
    return fail(E2eError::kHandshake);

  out.reply.reserve(kReplyLen);
  out.reply.push_back(static_cast<char>(kE2eVersion));
  out.reply.append(reinterpret_cast<const char*>(host_public.data()), host_public.size());
  out.reply.append(reinterpret_cast<const char*>(host_nonce.data()), host_nonce.size());
  out.reply.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  out.reply.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return out;
}

std::size_t padded_length(std::size_t len) {
  const std::size_t n = len + 4;
  const std::size_t step = n <= 16384 ? 256 : 4096;
  return (n + step - 1) / step * step;
}

std::size_t record_length(std::size_t len) {
  return kRecordHeaderLen + padded_length(len) + kPoly1305TagLen;
}

E2eChannel::E2eChannel(const SecretKey& p2h_key, const SecretKey& h2p_key)
    : send_key_(h2p_key), receive_key_(p2h_key) {}

std::pair<std::uint64_t, std::uint64_t> E2eChannel::counters() {
  std::lock_guard lock(mu_);
  return {send_counter_, receive_counter_};
}

void E2eChannel::set_counters(std::uint64_t send, std::uint64_t receive) {
  std::lock_guard lock(mu_);
  send_counter_ = send;
  receive_counter_ = receive;
}

Result<std::string, E2eError> E2eChannel::seal_record(std::string_view payload) {
  return seal({}, payload);
}

Result<std::string, E2eError> E2eChannel::seal_fragment(bool more, std::string_view piece) {
  const char flag = more ? '\x01' : '\x00';
  return seal(std::string_view(&flag, 1), piece);
}

Result<std::size_t, E2eError> E2eChannel::seal_fragment_into(
    bool more, std::span<const std::string_view> piece, std::uint8_t* out) {
  const char flag = more ? '\x01' : '\x00';
  return seal_into(std::string_view(&flag, 1), piece, out);
}

Result<std::string, E2eError> E2eChannel::seal(std::string_view flag, std::string_view piece) {
  // Too large a payload is refused before anything is written.
  const std::size_t len = flag.size() + piece.size();
  std::string record(len <= kMaxPayload ? record_length(len) : 0, '\0');
  auto sealed = seal_into(flag, std::span<const std::string_view>(&piece, 1),
                          reinterpret_cast<std::uint8_t*>(record.data()));
  if (!sealed) return fail(sealed.error());
  return record;
}

Result<std::size_t, E2eError> E2eChannel::seal_into(std::string_view flag,
                                                    std::span<const std::string_view> piece,
                                                    std::uint8_t* out) {
  // Padding is less than one step of padded_length.
  static constexpr std::array<char, 4096> kZeros{};
  std::size_t len = flag.size();
  for (auto part : piece) len += part.size();
  std::lock_guard lock(mu_);
  if (poisoned_) return fail(E2eError::kPoisoned);
  if (len > kMaxPayload) return fail(E2eError::kTooLarge);
  if (send_counter_ >= kMaxRecords) return fail(E2eError::kExhausted);
  const std::size_t padded = padded_length(len);
  out[0] = kE2eVersion;
  out[1] = kHostKeyId;
  put_be64(out + 2, send_counter_);
  std::uint8_t length_field[4];
  put_be32(length_field, static_cast<std::uint32_t>(len));
  // The plaintext: length, flag, the piece's parts, zero padding.
  std::vector<std::string_view> parts;
  parts.reserve(piece.size() + 3);
  parts.emplace_back(reinterpret_cast<const char*>(length_field), 4);
  parts.push_back(flag);
  parts.insert(parts.end(), piece.begin(), piece.end());
  parts.emplace_back(kZeros.data(), padded - 4 - len);
  const auto nonce = record_nonce(send_counter_);
  if (!chacha20poly1305_seal_parts(send_key_.data(), nonce.data(),
                                   std::string_view(reinterpret_cast<const char*>(out), kRecordHeaderLen),
                                   parts, out + kRecordHeaderLen, out + kRecordHeaderLen + padded))
    crypto_broken();
  ++send_counter_;
  return kRecordHeaderLen + padded + kPoly1305TagLen;
}

Result<std::string, E2eError> E2eChannel::open_record(std::string_view record) {
  std::lock_guard lock(mu_);
  if (poisoned_) return fail(E2eError::kPoisoned);
  auto refuse = [this](E2eError e) {
    poisoned_ = true;
    return fail(e);
  };
  if (record.size() < kMinRecordLen || record.size() > kMaxRecordLen)
    return refuse(E2eError::kMalformed);
  const auto* r = bytes(record);
  if (r[0] != kE2eVersion) return refuse(E2eError::kVersion);
  if (r[1] != kPhoneKeyId) return refuse(E2eError::kDirection);
  if (receive_counter_ >= kMaxRecords) return refuse(E2eError::kExhausted);
  if (get_be64(r + 2) != receive_counter_) return refuse(E2eError::kCounter);

  const std::size_t padded = record.size() - kRecordOverhead;
  std::string plain(padded, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(plain.data());
  const auto nonce = record_nonce(receive_counter_);
  if (!chacha20poly1305_open(receive_key_.data(), nonce.data(), record.substr(0, kRecordHeaderLen),
                             r + kRecordHeaderLen, padded, r + kRecordHeaderLen + padded, p))
    return refuse(E2eError::kDecrypt);
  const std::size_t len = get_be32(p);
  if (len > kMaxPayload || len > padded - 4 || padded_length(len) != padded)
    return refuse(E2eError::kPadding);
  if (std::any_of(plain.begin() + 4 + static_cast<std::ptrdiff_t>(len), plain.end(),
                  [](char c) { return c != '\0'; }))
    return refuse(E2eError::kPadding);
  ++receive_counter_;
  plain.erase(0, 4);
  plain.resize(len);
  return plain;
}

std::vector<std::string_view> frame_fragments(std::string_view text) {
  std::vector<std::string_view> out;
  do {
    out.push_back(text.substr(0, kMaxFragment));
    text.remove_prefix(out.back().size());
  } while (!text.empty());
  return out;
}

std::vector<std::vector<std::string_view>> frame_fragments(std::span<const std::string_view> parts) {
  std::vector<std::vector<std::string_view>> out(1);
  std::size_t room = kMaxFragment;
  for (std::string_view part : parts) {
    while (!part.empty()) {
      if (room == 0) {
        out.emplace_back();
        room = kMaxFragment;
      }
      const std::string_view piece = part.substr(0, room);
      out.back().push_back(piece);
      part.remove_prefix(piece.size());
      room -= piece.size();
    }
  }
  return out;
}

E2eReassembly::Step E2eReassembly::add(std::string_view payload, std::string& frame) {
  if (payload.empty()) return Step::kEnd;
  const auto flag = static_cast<std::uint8_t>(payload[0]);
  if (flag > 1) return Step::kEnd;
  const std::size_t needed = buffer_.size() + payload.size() - 1;
  if (needed > kMaxFrameText) return Step::kEnd;
  // Grow by doubling, but never past the limit: a frame of 32 MiB must not
  // cost 64 (the string's own reserve would double past it).
  if (needed > buffer_.capacity()) {
    std::string grown;
    grown.reserve(std::min(std::max(needed, 2 * buffer_.capacity()), kMaxFrameText));
    grown.append(buffer_);
    buffer_.swap(grown);
  }
  buffer_.append(payload.substr(1));
  if (flag == 1) return Step::kMore;
  frame = std::move(buffer_);
  buffer_ = std::string();
  return Step::kFrame;
}

}  // namespace quarlo
