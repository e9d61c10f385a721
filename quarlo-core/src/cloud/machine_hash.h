// The machine hash: the id this computer shows the cloud so that a link or
// a tunnel copied to another computer is recognised. It is the SHA-256 of
// the platform id, a salt made once per installation (`install-salt`) and
// a fixed version label, so the raw id never leaves the computer and two
// installations on one machine differ. Computed afresh at every call; only
// the platform id is cached.
//
// Also here: forgetting the relay tunnel's credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/cloud_http.h"

namespace quarlo {

// Changing it changes every computer's hash.
inline constexpr std::string_view kMachineHashLabel = "qmh01";
inline constexpr std::string_view kMachineHashHeader = "X-Machine-Hash";

// `install-salt` in the data directory.
std::string install_salt_path();

// The hash of `platform_id` with the salt at `salt_path`, the salt created
// (64 lowercase hex digits, mode 0600) when it cannot be read. Nothing
// without a platform id, with a malformed salt (one line "machine: <path>
// is malformed; not binding", the file left alone) or when no salt can be
// made.
std::optional<std::string> machine_hash_for(const std::optional<std::string>& platform_id,
                                            const std::string& salt_path);

// This computer's hash (the platform id and `install-salt`).
std::optional<std::string> machine_hash();

// The headers of an outgoing cloud request with X-Machine-Hash added when
// there is a hash; unchanged otherwise (the request goes out anyway).
CloudHeaders with_machine_hash(CloudHeaders headers, const std::optional<std::string>& hash);
inline CloudHeaders with_machine_hash(CloudHeaders headers) {
  return with_machine_hash(std::move(headers), machine_hash());
}

// Deletes the tunnel's token and host name secrets, ignoring failures.
void forget_tunnel_credentials();

}  // namespace quarlo
