#include "support/audit_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "lib/files.h"

namespace quarlo::test {

std::vector<AuditEntry> all_audit_entries() {
  namespace fs = std::filesystem;
  std::vector<std::string> days;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(audit_dir(), ec)) {
    auto name = e.path().filename().string();
    if (name.size() == 16 && name.ends_with(".jsonl")) days.push_back(name.substr(0, 10));
  }
  std::sort(days.begin(), days.end());
  std::vector<AuditEntry> out;
  for (const auto& day : days) {
    auto text = read_file(audit_dir() + "/" + day + ".jsonl");
    if (!text || !*text) continue;
    std::string_view t = **text;
    while (!t.empty()) {
      auto nl = t.find('\n');
      auto line = t.substr(0, nl);
      auto entry = read_audit_line(day, line);
      EXPECT_TRUE(entry) << (entry ? "" : entry.error());
      if (entry && *entry) out.push_back(**entry);
      if (nl == std::string_view::npos) break;
      t.remove_prefix(nl + 1);
    }
  }
  return out;
}

std::vector<AuditEntry> audit_entries_of(AuditKind kind) {
  auto all = all_audit_entries();
  std::erase_if(all, [kind](const AuditEntry& e) { return e.kind != kind; });
  return all;
}

}  // namespace quarlo::test
