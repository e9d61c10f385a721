// Audit entries for requests that an authenticated caller was refused
// (status 403): kind "refused" with the method and the path, at most once
// per actor, method and path within 600 s, so a phone retrying a forbidden
// action does not flood the log.
#pragma once

#include <string_view>

namespace quarlo {

// Never fails the caller: a failed write is the audit writer's to report.
void audit_refused_request(std::string_view actor, std::string_view role, std::string_view method,
                           std::string_view path);

}  // namespace quarlo
