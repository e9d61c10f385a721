// Administrator policy documents signed with a key of the test's own, in the
// form foundation/policy_document.h reads.
#pragma once

#include <string>

#include "lib/json_record.h"

namespace quarlo::test {

class PolicySigner {
 public:
  // A key pair made from the seed byte repeated.
  explicit PolicySigner(unsigned char seed_byte);
  // "kid=<Base64 public key>", as QUARLO_TEST_POLICY_KEYS takes it.
  std::string key_pair_text(const std::string& kid) const;
  // The document text for this payload text, signed over its exact bytes.
  std::string document(const std::string& kid, const std::string& payload) const;
  std::string document(const std::string& kid, const json::Json& payload) const {
    return document(kid, json::dump(payload));
  }

 private:
  unsigned char public_key_[32];
  unsigned char secret_key_[64];
};

}  // namespace quarlo::test
