#include "server/audit_refusals.h"

namespace quarlo {

// NOT BUILT YET: the entry, its 600 s throttle per actor, method and path,
// and the pruning of the throttle table come with the audit routes. Until
// then the request gate calls this at the right moments and nothing is
// written.
void audit_refused_request(std::string_view, std::string_view, std::string_view,
                           std::string_view) {}

}  // namespace quarlo
