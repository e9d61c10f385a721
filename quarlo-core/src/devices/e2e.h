// The end-to-end channel's cryptography: the handshake that a phone away
// from home opens through the relay, and the sealed records that carry relay
// frames afterwards, so the relay in between can read nothing.
//
// Handshake: the phone's 65-byte hello (version 1, an ephemeral X25519 key,
// a nonce of its own) is answered by one 145-byte reply (version 1, our
// ephemeral key, our nonce, and this computer's Ed25519ph signature over the
// transcript hash, sealed under the handshake key). The phone knows the host
// key and host id from pairing, so it can check that it reached this
// computer; it proves nothing itself (the requests inside the channel are
// authenticated one by one).
//
// Records: one binary WebSocket message each, version, key id (1 phone to
// host, 2 host to phone), a 64-bit counter that must go up by one, the
// padded plaintext (length-prefixed payload, padded to 256 bytes, 4 KiB
// past 16 KiB) sealed with ChaCha20-Poly1305. A payload is one fragment of a
// frame's text: a flag byte (1: more follows) and at most 1048575 bytes.
//
// The labels bind the phone app and must never change. No I/O here; one
// mutex per channel, held for one seal or one open. No key, nonce or
// plaintext is ever logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/host.h"
#include "lib/aead.h"
#include "lib/result.h"

namespace quarlo {

enum class E2eError {
  kMalformed,
  kVersion,
  kLowOrder,
  kHandshake,
  kDirection,
  kCounter,
  kDecrypt,
  kPadding,
  kTooLarge,
  kExhausted,
  kPoisoned,
};
// The debug form: the bare name ("Malformed").
std::string_view e2e_error_name(E2eError e);
// The display form: "e2e: Malformed".
std::string e2e_error_text(E2eError e);

inline constexpr std::string_view kChannelLabel = "quarlo-e2e-channel1";
inline constexpr std::string_view kHandshakeKeyInfo = "quarlo-e2e-channel1:hs";
inline constexpr std::string_view kPhoneToHostInfo = "quarlo-e2e-channel1:p2h";
inline constexpr std::string_view kHostToPhoneInfo = "quarlo-e2e-channel1:h2p";

inline constexpr std::uint8_t kE2eVersion = 1;
inline constexpr std::size_t kHelloLen = 65;
inline constexpr std::size_t kReplyLen = 145;
inline constexpr std::uint8_t kPhoneKeyId = 1;
inline constexpr std::uint8_t kHostKeyId = 2;

inline constexpr std::size_t kRecordHeaderLen = 10;
inline constexpr std::size_t kRecordOverhead = 26;  // header and tag
inline constexpr std::size_t kMaxPayload = 1048576;
inline constexpr std::size_t kMaxFragment = kMaxPayload - 1;  // after the flag byte
inline constexpr std::size_t kMinRecordLen = 256 + kRecordOverhead;
inline constexpr std::size_t kMaxRecordLen = 1052672 + kRecordOverhead;
inline constexpr std::size_t kMaxFrameText = 33554432;  // 32 MiB of reassembled text
// Each direction carries at most this many records: a channel never gets
// new keys.
inline constexpr std::uint64_t kMaxRecords = std::uint64_t{1} << 32;

// ---- the handshake ----

struct E2eHandshake {
  std::string reply;  // 145 bytes
  SecretKey p2h_key;
  SecretKey h2p_key;
};

// Where the handshake's random bytes come from: called for the ephemeral
// secret (32 bytes), then for our nonce (32 bytes).
using E2eRandom = std::function<void(std::uint8_t* out, std::size_t len)>;

// Answers a hello as this computer (host_id(), host_key(), the secure random
// source).
Result<E2eHandshake, E2eError> host_handshake(std::string_view hello);
// The same with the identity and randomness given, so that known answers can
// be checked. The daemon never calls it.
Result<E2eHandshake, E2eError> host_handshake(std::string_view hello, std::string_view host_id,
                                              const HostKey& key, const E2eRandom& random);

// ---- records ----

// The padded plaintext length for a payload of `len` bytes.
std::size_t padded_length(std::size_t len);
// The whole record's length for a payload of `len` bytes.
std::size_t record_length(std::size_t len);

// One channel's keys and counters, shared by its reader and writer.
class E2eChannel {
 public:
  E2eChannel(const SecretKey& p2h_key, const SecretKey& h2p_key);

  // One record with this payload (at most kMaxPayload bytes).
  Result<std::string, E2eError> seal_record(std::string_view payload);
  // The same for a fragment: the flag byte, then `piece`, without joining
  // them first.
  Result<std::string, E2eError> seal_fragment(bool more, std::string_view piece);
  // The same sealed straight into `out`, which holds record_length(1 +
  // the piece's size) bytes and need not be zeroed: the piece is given as
  // consecutive parts, so a frame's text need not be joined or copied.
  // The record's length, as written.
  Result<std::size_t, E2eError> seal_fragment_into(bool more,
                                                   std::span<const std::string_view> piece,
                                                   std::uint8_t* out);
  // The payload of the next record from the phone. The first failure
  // poisons the channel for good: every later seal and open fails.
  Result<std::string, E2eError> open_record(std::string_view record);

  // Tests only: where the counters stand (send, receive), and moving them.
  std::pair<std::uint64_t, std::uint64_t> counters();
  void set_counters(std::uint64_t send, std::uint64_t receive);

 private:
  Result<std::string, E2eError> seal(std::string_view flag, std::string_view piece);
  Result<std::size_t, E2eError> seal_into(std::string_view flag,
                                          std::span<const std::string_view> piece,
                                          std::uint8_t* out);

  std::mutex mu_;
  SecretKey send_key_;
  SecretKey receive_key_;
  std::uint64_t send_counter_ = 0;
  std::uint64_t receive_counter_ = 0;
  bool poisoned_ = false;
};

// A frame's text cut into the pieces that follow the flag byte of each
// payload: at most kMaxFragment bytes each, every one but the last flagged
// "more"; an empty text is one empty piece. Views into `text`.
std::vector<std::string_view> frame_fragments(std::string_view text);
// The same for a text given as consecutive parts: each fragment as the
// pieces of the parts it covers (empty parts left out; an empty text is one
// fragment without pieces).
std::vector<std::vector<std::string_view>> frame_fragments(std::span<const std::string_view> parts);

// The receiving side's reassembly of fragments into frame texts.
class E2eReassembly {
 public:
  enum class Step { kMore, kFrame, kEnd };
  // kFrame: `frame` holds a whole frame's text. kEnd: the payload breaks the
  // rules (empty, a flag other than 0 or 1, more than kMaxFrameText of text)
  // and the channel must end.
  Step add(std::string_view payload, std::string& frame);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

}  // namespace quarlo
