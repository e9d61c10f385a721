// The phone's side of the end-to-end channel in C++, for tests that drive
// the daemon's channel from this process: the hello, the keys from the
// host's reply (its signature is checked by the independent Python phone
// elsewhere), and records in the phone's direction (key id 1) and opened in
// the host's (key id 2), made with the bare primitives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/aead.h"

namespace quarlo::test {

struct PhoneKeys {
  SecretKey p2h;
  SecretKey h2p;
};

// Version 1, the X25519 public key of `secret`, then `nonce` (32 bytes each).
std::string phone_hello(std::string_view secret, std::string_view nonce);
// The record keys from the host's 145-byte reply.
std::optional<PhoneKeys> phone_keys(std::string_view host_id, std::string_view secret,
                                    std::string_view hello, std::string_view reply);
// A record as the phone seals it; `padded` and `length_field` bend the
// rules for refusal tests, `dirty` puts a byte into the padding.
std::string phone_record(const SecretKey& p2h, std::string_view payload, std::uint64_t counter,
                         std::uint8_t key_id = 1, std::optional<std::size_t> padded = {},
                         std::optional<std::uint32_t> length_field = {}, bool dirty = false);
// The payload of one of the host's records, or nothing.
std::optional<std::string> open_host_record(const SecretKey& h2p, std::string_view record,
                                            std::uint64_t counter);
// The same opened straight onto the end of `text`, as a phone joins a
// frame's fragments: the payload's flag byte (its first) stays out of the
// text and is returned. Nothing when the record does not open (then `text`
// is as it was). The length field and flag are opened onto the text's last
// five bytes and those put back, so a caller joining large fragments starts
// its text with five bytes of its own (a shorter text is moved once).
std::optional<char> open_host_record_onto(const SecretKey& h2p, std::string_view record,
                                          std::uint64_t counter, std::string& text);

}  // namespace quarlo::test
