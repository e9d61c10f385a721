// The administrator policy document: a file the administrator writes as
// root (a file in the user's own data folder could be deleted by the very
// user it binds), signed with Ed25519 by a key this build trusts.
//
// {"kid": text, "payload": text, "signature": Base64 of 64 bytes}, where
// `payload` is the JSON text of {"serial"?: text, "notAfter"?:
// "YYYY-MM-DDTHH:MM:SSZ", "policy"?: value} and the signature covers the
// exact bytes of `payload`, so nothing needs putting in a canonical form.
// Trusted keys come only from the build; never from the document or the
// environment of a shipped program.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/policy.h"

namespace quarlo {

inline constexpr std::string_view kAdminPolicyPath = "/etc/quarlo/admin-policy.json";

using PolicyKey = std::array<std::uint8_t, 32>;
using PolicyKeys = std::map<std::string, PolicyKey, std::less<>>;

// The document read: its outcome, and the `kid` and `serial` that could be
// read (a refusal record carries them).
struct PolicyDocument {
  PolicyOutcome outcome = NoPolicy{};
  PolicyDocumentIds ids;
};

// "kid=<Base64 key>" pairs separated by commas, semicolons or white space;
// a pair whose key is not 32 bytes of Base64 is left out.
PolicyKeys parse_policy_keys(std::string_view text);

// The document at `path` checked with `keys`; `now` is the UTC time as
// "YYYY-MM-DDTHH:MM:SSZ". No file: no policy. A file that cannot be read, is
// not such an object, or has a payload that is not a JSON object:
// malformed. A payload without `policy` is no policy and is not verified.
// Then a signature that is not Base64 of 64 bytes, or a notAfter that is not
// a time: malformed; a kid the keys lack: unknown_kid; a signature that
// fails: bad_signature; a past notAfter: no policy.
PolicyDocument read_policy_document(const std::string& path, const PolicyKeys& keys,
                                    std::string_view now);

// This program's document: kAdminPolicyPath with the build's keys. A test
// build takes the path from QUARLO_TEST_POLICY_PATH and more keys from
// QUARLO_TEST_POLICY_KEYS.
PolicyDocument read_admin_policy_document();

}  // namespace quarlo
