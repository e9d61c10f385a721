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

namespace quarlo {

// UNFINISHED: the hub accepted or refused the link at `url`.
void relay_link_outcome(const std::string& url, bool accepted);
// UNFINISHED: a confirmed connection clears the account notices.
void clear_account_notices();
// UNFINISHED: the cloud refuses this version ("relay_4400", "relay_4426").
void note_version_too_old(std::string_view via);
// UNFINISHED: the account is suspended ("relay_4423").
void note_account_suspended(std::string_view via);
// UNFINISHED: the link belongs to another computer (close 4403).
void note_relay_machine_mismatch();
// UNFINISHED: an outage between two confirmed relay connections ended.
void record_relay_reconnect(std::chrono::milliseconds outage);
// UNFINISHED: the X-Machine-Hash value; nothing until the hash exists.
std::optional<std::string> machine_hash();

}  // namespace quarlo
