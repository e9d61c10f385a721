#include "usage/audit_details.h"

#include "lib/utf8.h"

namespace quarlo {

json::Json git_commit_audit_detail(std::string_view message, bool pushed) {
  std::string_view first = message.substr(0, message.find('\n'));
  if (first.size() < message.size() && first.ends_with('\r')) first.remove_suffix(1);
  first = trim_space(first);
  // Characters, not bytes: a cut never splits one.
  std::string kept;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < first.size() && chars < kCommitAuditMessageChars; ++chars) {
    std::size_t n = 1;
    while (i + n < first.size() && (static_cast<unsigned char>(first[i + n]) & 0xC0) == 0x80) ++n;
    kept.append(first.substr(i, n));
    i += n;
  }
  json::Json detail = {{"message", utf8_lossy(kept)}, {"push", pushed}};
  if (kept.size() != trim_space(message).size()) detail["truncated"] = true;
  return detail;
}

}  // namespace quarlo
