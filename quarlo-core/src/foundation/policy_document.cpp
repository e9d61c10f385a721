#include "foundation/policy_document.h"

#include <sodium.h>

#include <cerrno>

#include "foundation/home.h"
#include "lib/encoding.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/json_record.h"

#ifndef QUARLO_POLICY_KEYS
#define QUARLO_POLICY_KEYS ""
#endif

namespace quarlo {
namespace {

using json::Json;

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "YYYY-MM-DDTHH:MM:SSZ" in ASCII digits; such texts order as their times.
bool is_utc_time(std::string_view t) {
  constexpr std::string_view form = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != form.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (form[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != form[i]) return false;
  }
  return true;
}

PolicyDocument refused(PolicyRefusal reason, PolicyDocumentIds ids) {
  return PolicyDocument{reason, std::move(ids)};
}

}  // namespace

PolicyKeys parse_policy_keys(std::string_view text) {
  PolicyKeys keys;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = text.find_first_of(",; \t\r\n", i);
    const std::string_view pair = text.substr(i, end == std::string_view::npos ? end : end - i);
    i = end == std::string_view::npos ? text.size() : end + 1;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    auto key = base64_decode(pair.substr(eq + 1));
    if (!key || key->size() != PolicyKey{}.size()) continue;
    PolicyKey k{};
    std::copy(key->begin(), key->end(), k.begin());
    keys.insert_or_assign(std::string(pair.substr(0, eq)), k);
  }
  return keys;
}

PolicyDocument read_policy_document(const std::string& path, const PolicyKeys& keys,
                                    std::string_view now) {
  PolicyDocumentIds ids;
  auto text = read_file(path);
  if (text && !*text) return {};  // no document
  if (!text) return refused(PolicyRefusal::kMalformed, ids);

  auto doc = json::parse_strict(**text);
  if (!doc || !doc->is_object()) return refused(PolicyRefusal::kMalformed, ids);
  ids.kid = text_member(*doc, "kid");
  const auto payload_text = text_member(*doc, "payload");
  const auto signature_text = text_member(*doc, "signature");
  if (!ids.kid || !payload_text || !signature_text) return refused(PolicyRefusal::kMalformed, ids);
  auto payload = json::parse_strict(*payload_text);
  if (!payload || !payload->is_object()) return refused(PolicyRefusal::kMalformed, ids);
  ids.serial = text_member(*payload, "serial");
  // Nothing to apply: such a document is not even verified.
  const auto policy = payload->find("policy");
  if (policy == payload->end()) return {NoPolicy{}, ids};
  auto signature = base64_decode(*signature_text);
  if (!signature || signature->size() != crypto_sign_BYTES)
    return refused(PolicyRefusal::kMalformed, ids);
  std::optional<std::string> not_after;
  if (payload->contains("notAfter")) {
    not_after = text_member(*payload, "notAfter");
    if (!not_after || !is_utc_time(*not_after)) return refused(PolicyRefusal::kMalformed, ids);
  }

  auto key = keys.find(*ids.kid);
  if (key == keys.end()) return refused(PolicyRefusal::kUnknownKid, ids);
  if (sodium_init() < 0 ||
      crypto_sign_verify_detached(signature->data(),
                                  reinterpret_cast<const unsigned char*>(payload_text->data()),
                                  payload_text->size(), key->second.data()) != 0)
    return refused(PolicyRefusal::kBadSignature, ids);

  if (not_after && *not_after < now) return {NoPolicy{}, ids};
  return {VerifiedPolicy{*policy}, ids};
}

PolicyDocument read_admin_policy_document() {
  std::string path(kAdminPolicyPath);
  PolicyKeys keys = parse_policy_keys(QUARLO_POLICY_KEYS);
#ifdef QUARLO_TEST_HOOKS
  if (auto p = env_get("QUARLO_TEST_POLICY_PATH"); p && !p->empty()) path = *p;
  for (auto& [kid, key] : parse_policy_keys(env_get("QUARLO_TEST_POLICY_KEYS").value_or("")))
    keys.insert_or_assign(kid, key);
#endif
  return read_policy_document(path, keys, now_iso8601());
}

PolicyOutcome read_admin_policy() { return read_admin_policy_document().outcome; }

}  // namespace quarlo
