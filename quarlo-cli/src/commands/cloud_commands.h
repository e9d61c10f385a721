// The account notices of the daemon's cloud status, as `cloud status` and
// the full-screen view show them.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace quarlo::cli {

struct CloudNotice {
  std::string title;
  std::string text;
  std::string command;  // the command that mends it
};

// From a GET /admin/cloud/status reply (a member counts when present and
// neither null nor false): "Update required" (a sign-in saved by a newer
// version, else `needsUpdate`), then "Sign in again" (`needsRelink`).
std::vector<CloudNotice> cloud_status_notices(const nlohmann::json& reply,
                                              bool sign_in_from_newer_version);

// The stored sign-in was written by a newer version of the program: the
// store's key file carries a newer version's tag, so no stored secret opens.
// Only reads the file (a missing or unreadable one is false).
bool secrets_from_newer_version();

// The lines `cloud status` shows for a reply: each notice, then a
// suspended account; empty when nothing is set.
std::string cloud_status_notice_lines(const nlohmann::json& reply);

}  // namespace quarlo::cli
