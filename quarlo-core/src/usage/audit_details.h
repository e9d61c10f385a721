// The detail objects of audit entries that other parts of the daemon write
// but whose shape belongs to the audit log: the summary of a git commit and
// the label of a prompt reply.
#pragma once

#include <string_view>

#include "lib/json_record.h"

namespace quarlo {

// Commits keep this many characters of their message's first line.
inline constexpr std::size_t kCommitAuditMessageChars = 120;

// {"message", "push", "truncated"}: the first line of the message (a CR
// before its LF dropped), trimmed of Unicode white space and cut to 120
// characters; `truncated` only, and true, when that text is shorter in bytes
// than the whole message trimmed.
json::Json git_commit_audit_detail(std::string_view message, bool pushed);

// {"keys": a readable label} for the answers a prompt takes ("y+Enter",
// "Up", "12", "Enter", ...), else {"bytes": the reply's length}: what was
// typed is never written down beyond that.
json::Json describe_reply_keys(std::string_view keys);

}  // namespace quarlo
