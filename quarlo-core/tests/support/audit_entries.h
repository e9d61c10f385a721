// Every entry of every audit day file under the current HOME, read back
// through the audit reader, oldest day first.
#pragma once

#include <vector>

#include "foundation/audit.h"

namespace quarlo::test {

std::vector<AuditEntry> all_audit_entries();
// Only the entries of one kind.
std::vector<AuditEntry> audit_entries_of(AuditKind kind);

}  // namespace quarlo::test
