// Support cases filed with the cloud service's support desk, as both the
// command line and the desktop file them: the request body, the words for
// each outcome, a case's status and the published support address. No
// request carries an account credential; a case is read back only with its
// own token, and neither the token nor the URL that holds it is ever logged
// or put in an error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/cloud_http.h"
#include "lib/result.h"

namespace quarlo {

inline constexpr std::string_view kSupportCasesPath = "/api/support/cases";
inline constexpr std::string_view kSupportSettingsPath = "/api/settings";
inline constexpr std::chrono::seconds kSupportSendLimit{15};
inline constexpr std::chrono::seconds kSupportStatusLimit{10};
inline constexpr std::chrono::seconds kSupportSettingsLimit{5};
// A settings answer longer than this is not read.
inline constexpr std::size_t kSupportSettingsMaxBytes = 16384;

inline constexpr std::string_view kSupportUnreachable =
    "Could not reach support. Check your connection and try again.";
inline constexpr std::string_view kSupportUnconfirmed =
    "Your message went through, but we could not read the confirmation.";

// "Write your feedback first." or "Write what happened first.".
std::string_view support_blank_message_text(bool feedback);

// The JSON body, members in the order kind, message, appVersion, os, arch,
// body (only when given), contact (only when not blank). Message and
// contact are trimmed.
std::string support_case_body(std::string_view message, bool feedback, const std::optional<std::string>& body,
                              const std::optional<std::string>& contact);

// The words for an answer outside 200-299 to a new case; nothing for 2xx.
std::optional<std::string_view> support_send_failure(long status);

// POSTs a case body to the support desk.
Result<CloudReply> post_support_case(const std::string& body);

// GETs a case's status: the id as one path segment, the token in the query.
Result<CloudReply> get_support_case(std::string_view id, std::string_view token);

// The published support address, checked; nothing on any failure.
std::optional<std::string> fetch_support_email();

// The address trimmed when it passes the check (1 to 254 bytes; a local
// part of 1 to 64 ASCII letters, digits, ".", "_", "+", "-"; at least two
// domain labels of ASCII letters, digits and "-", none empty, none starting
// or ending with "-"; not ending in ".example" in any case); else nothing.
std::optional<std::string> checked_support_address(std::string_view text);

}  // namespace quarlo
