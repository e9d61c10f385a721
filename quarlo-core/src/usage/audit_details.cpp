#include "usage/audit_details.h"

#include <algorithm>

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

json::Json describe_reply_keys(std::string_view keys) {
  if (keys.empty()) return {{"bytes", 0}};
  std::string_view rest = keys;
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  const bool enter = rest.size() != keys.size();
  if (rest.empty()) return {{"keys", "Enter"}};
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string label;
  if (rest == "\x1b[A") label = "Up";
  else if (rest == "\x1b[B") label = "Down";
  else if (rest == "\x1b[C") label = "Right";
  else if (rest == "\x1b[D") label = "Left";
  else if (rest == "\t") label = "Tab";
  else if (rest == "\x1b") label = "Esc";
  else if (rest.size() == 1 && lower(rest) == "y") label = "y";
  else if (rest.size() == 1 && lower(rest) == "n") label = "n";
  else if (rest.size() == 2 && lower(rest) == "no") label = "no";
  else if (rest.size() == 3 && lower(rest) == "yes") label = "yes";
  else if (rest.size() <= 2 && std::all_of(rest.begin(), rest.end(), digit)) label = rest;
  else return {{"bytes", keys.size()}};
  if (enter) label += "+Enter";
  return {{"keys", label}};
}

}  // namespace quarlo
