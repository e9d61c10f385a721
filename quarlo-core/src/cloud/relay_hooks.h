// What the relay tunnel calls of the cloud link's records, the machine hash
// and the usage counters. UNFINISHED: those modules are not in this tree
// yet; each function here is an empty stand-in that does nothing, to be
// removed when its module arrives (the relink and notice operations, the
// machine hash, the usage counters), whose declarations then replace this
// header.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/cloud_notices.h"  // the relink and version notices
#include "lib/result.h"

namespace quarlo {

// UNFINISHED: the hub accepted or refused the link at `url`.
void relay_link_outcome(const std::string& url, bool accepted);
// UNFINISHED: a confirmed connection clears the account notices.
void clear_account_notices();
// UNFINISHED: the account is suspended ("relay_4423").
void note_account_suspended(std::string_view via);
// UNFINISHED: the link belongs to another computer (close 4403).
void note_relay_machine_mismatch();
// UNFINISHED: the X-Machine-Hash value; nothing until the hash exists.
std::optional<std::string> machine_hash();

// What the tunnel claim calls of the relink and refusal records.
// UNFINISHED: a 401 whose body says {"error":"machine_mismatch"} records it.
void on_machine_mismatch(const std::string& body_json, std::string_view via);
// UNFINISHED: any other refusal (426: version too old, ...).
void note_cloud_refusal(long status, const std::string& body_json);

// The cloud's answer to a request.
struct CloudAnswer {
  long status = 0;
  std::string body;
};
// UNFINISHED: POST `url` with no body and no content type, the bearer token
// and the machine hash, 10 s in all. The cloud request of the link's issue
// is not in this tree; until it is, every claim fails with an error.
Result<CloudAnswer> post_tunnel_claim(const std::string& url, std::string_view token);

}  // namespace quarlo
