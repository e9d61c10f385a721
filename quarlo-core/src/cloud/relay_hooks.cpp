#include "cloud/relay_hooks.h"

namespace quarlo {

// UNFINISHED: empty until the relink and notice operations arrive.
void relay_link_outcome(const std::string&, bool) {}
// UNFINISHED: empty until the notice operations arrive.
void clear_account_notices() {}
// UNFINISHED: empty until the notice operations arrive.
void note_account_suspended(std::string_view) {}
// UNFINISHED: empty until the relink operations arrive.
void note_relay_machine_mismatch() {}
// UNFINISHED: no hash until the machine hash arrives, so no header is sent.
std::optional<std::string> machine_hash() { return std::nullopt; }

// UNFINISHED: empty until the relink operations arrive.
void on_machine_mismatch(const std::string&, std::string_view) {}
// UNFINISHED: empty until the refusal notes arrive.
void note_cloud_refusal(long, const std::string&) {}
// UNFINISHED: no cloud request yet; the claim fails as a request failure.
Result<CloudAnswer> post_tunnel_claim(const std::string&, std::string_view) {
  return fail("the cloud request is not built yet");
}

}  // namespace quarlo
